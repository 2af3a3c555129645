// vemo-ui-driver: the real web server for the browser tests. It starts the
// Qdrant, Ollama and OpenAI stand-ins on loopback, imports a small library
// through the real ingest pipeline, and serves a Server with the real answer
// engine, a first-run record and launcher hooks that only record their
// calls. A restart starts a new server cycle on the same port, as the
// launcher does; a shutdown stops serving (or, when told, keeps serving, as a
// launcher whose shutdown hangs would).
//
// When ready it prints one JSON line on standard output:
//   {"url":"http://127.0.0.1:<port>","qdrant":…,"ollama":…,"openai":…,"openai_key":…,"website":…}
// where website is the first page of the website stand-in, which the
// server's crawl network reaches by name (docs.test) on loopback.
// then reads commands from standard input, one per line, "<name> <json>", and
// answers each with one JSON line ({"ok":true,…} or {"ok":false,"error":…}):
//   first-run {"op":"phase","phase":…,"detail":…}   preparing, phase and detail
//   first-run {"op":"models","names":[…]}           model downloads begin
//   first-run {"op":"start","name":…}               fetching this model
//   first-run {"op":"done"} / {"op":"fail-model","name":…}
//   first-run {"op":"fail","phase":…,"detail":…}    the setup stopped
//   first-run {"op":"finish"}
//   script {"ollama":[rule…],"openai":[rule…]}       replies by prompt (below)
//   release                                         the held Ollama replies go on, and the
//                                                   scripted rules hold none after them
//   ollama-down true|false                          the model server stops answering
//   snapshots-stall true|false                      Qdrant never answers a snapshot request
//   qdrant-stop "stopped"|"not_stopped"|"separate_running"   ShutdownQdrant's answer
//   search-index "ended"|"back"                     (with --watched-index) the search index ends:
//                                                   every status read of its collection is
//                                                   dropped unanswered, and the launcher's word
//                                                   says it is started again, as the watcher says
//                                                   the moment the index it started ends; "back":
//                                                   it answers again and the word says so
//   qdrant-fail-next "scroll"|"search"|"upsert"|"points"|"delete"|"payload"|"count"
//                                                   the next request of that Qdrant route answers 500
//   qdrant-hold {"route":"upsert"|"collection"|"count"|"readyz","hold":true|false}
//                                                   that Qdrant route holds every request unanswered
//                                                   until its caller gives up (false: answers again)
//   shutdown-hangs true|false                       keep serving after a shutdown
//   connected {"key":…,"model":…}                   configure Connected AI directly
//   calls                                           what the hooks and stand-ins saw
//   seed-learning                                   proposals, instructions and working notes
//                                                   (candidate, approved, stale) in the learning
//                                                   store; answers the two documents' ids
//   seed-edges                                      River Notes' summary point with a related
//                                                   and an outdated contradiction suggestion
//   seed-guide                                      the guide's library: two more imported
//                                                   sources on two collections ("Rivers",
//                                                   "Gardens"), one titled with markup and
//                                                   holding a <b> passage; River Notes and
//                                                   Garden Journal stay unfiled and untagged
//   seed-docs {"count":n,"prefix":…}                 n manifest records "<prefix> 000"…,
//                                                   filed over three collections, two
//                                                   perspectives and a tag on every
//                                                   fifth, indexed a minute apart
//   seed-notes {"count":n,"prefix":…}                n working notes "<prefix> 01"… waiting
//                                                   for review, citing River Notes
//   seed-sources [{"origin","title","text",…}]      sources imported under those origins
//                                                   ("display_origin" optional; "related": the
//                                                   origins of its suggested connections; one
//                                                   without "text" gets only those)
//   stop-serving                                    the running cycle stops (a hanging
//                                                   shutdown that ends at last); answered
//                                                   once nothing answers on its port
//   serve                                           a new cycle after a shutdown
//   attention {"reason":…,"documents":[{"title","origin","why"}…],"report":…} | null
//                                                   the library's attention state of the
//                                                   following cycles (null: none); the
//                                                   running cycle is replaced by a new one
//                                                   on the same port, as a new start would
//                                                   set it; calls then also report
//                                                   "repair_requested" (the request file exists);
//                                                   "repair_fails": why the person's repair cannot
//                                                   finish: a cycle started after the request
//                                                   says so, as the launcher does;
//                                                   "repair_fails_marker": the bytes of a safety
//                                                   marker: the repair's own sentence for a
//                                                   library holding it stands for "repair_fails",
//                                                   and whether a repair again helps goes with it
//                                                   ("repair_fails_store_down": over a search
//                                                   index that does not answer);
//                                                   "unhealthy": the manifest is marked unhealthy
//                                                   (the stores then refuse every change);
//                                                   "start_marker": the bytes of a safety marker
//                                                   the start's repair found (in the data folder's
//                                                   "marker_folder", "marker-check" when absent):
//                                                   the state as the launcher builds it from that
//                                                   repair's outcome
//   restore-notice TEXT                             serves again with that restore notice ("" none)
//   seed-cut-import {"files":{name:text…},"files_total","files_done","reimported","in":[name…]}
//                                                   a folder "cut-import" holding those files and
//                                                   the record of its import, cut short ("in": the
//                                                   files it imported before the cut, in the
//                                                   library); {"damaged":true}: a damaged record
//                                                   of cut imports instead
//   seed-reimport [{"origin","title","reason","readable"}…]
//                                                   the repair's needs-re-import list ("file_text":
//                                                   a file imported first and listed by its path;
//                                                   "gone": then deleted; "lost": its
//                                                   passages deleted from the index)
//   synthetic {"tokens":n,"bytes":b,"delay_ms":d,"answer":…,"sources":s,"progress":[…],"hold":true}
//                                                   (with --synthetic-engine) the next
//                                                   answers: each progress text as a
//                                                   progress event and n token events of
//                                                   b bytes, all d ms apart, then the reply with that
//                                                   answer (absent: the tokens joined)
//                                                   and s sources "Source 1"…, all cited;
//                                                   with hold, each answer ends only after
//                                                   a release command
//   quit
// --answer-budget-ms=N shortens the answers' time budget (time-out replies).
// --guide-write-deadline-ms=N sets how long the guide's model step may take
// (a run held open by a "hold" rule outlasts the two minutes a busy machine
// can spend on a long test).
// --write-bound-ms=N sets how long an upsert may wait for its answer (a
// write held by qdrant-hold stays held, and its import running, until the
// test releases it).
// --demo-services=TEXT sets the banner the status route reports as
// "demo_services".
// --watched-index gives the server the launcher's word on the search index
// (server::SearchIndexRestarts), which the search-index command changes.
// With --synthetic-engine the answer engine is replaced by one that streams
// what the synthetic command says, for measuring the page's rendering; the
// real engine sends its checked answer as a single token event.
// A reply rule: {"match":"text in system prompt or prompt","text":…,
// "pieces":[…],"piece_delay_ms":n,"delay_ms":n,"hold":true,"status":n,"error":…}
// (delay_ms: Ollama only, before the reply; hold: Ollama only, the reply
// starts only after a release command or once its caller hung up); the first rule whose
// match occurs answers; no rule: the stand-in's default answer.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/telemetry.h"
#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/core/time.h"
#include "internal/indexer/folder_import.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/ingest.h"
#include "internal/indexer/library_repair.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/learning/policy_store.h"
#include "internal/llm/llm.h"
#include "internal/platform/file.h"
#include "internal/platform/secret.h"
#include "internal/server/attention.h"
#include "internal/server/first_run.h"
#include "internal/server/library/library.h"
#include "internal/server/search_index.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "tests/support/listener.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/openai_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/service_standins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/website_standin.h"

namespace vemo::uitest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using demo::OllamaStandIn;
using demo::OpenAIStandIn;

constexpr size_t kDim = 64;
constexpr const char* kCollection = "vemo";

// The library every run starts with: two documents of distinct words, so
// that a question about one retrieves its passages and not the other's.
struct SeedDoc {
  const char* origin;
  const char* title;
  const char* text;
};
constexpr SeedDoc kLibrary[] = {
    {"upload://river-notes.md", "River Notes",
     "# The Vardar river\n\nThe Vardar river flows south from the Shar mountains through Skopje and Veles "
     "before it reaches the Aegean Sea near Thessaloniki.\n\n"
     "# Floods\n\nSpring floods on the Vardar were tamed by embankments built in Skopje after 1962.\n"},
    {"upload://garden-journal.md", "Garden Journal",
     "# Tomatoes\n\nTomato seedlings go outside after the last frost, spaced sixty centimetres apart in "
     "full sun.\n\n# Compost\n\nThe compost heap is turned every three weeks and kept as damp as a wrung sponge.\n"},
};

// A reply rule of the script command.
struct Rule {
  std::string match;
  std::string text;
  std::vector<std::string> pieces;
  int pieceDelayMs = 0;
  int delayMs = 0;  // before the reply starts
  bool hold = false;  // the reply waits for a release command
  int status = 0;
  std::string error;
};

std::vector<Rule> readRules(const json& list) {
  std::vector<Rule> out;
  if (!list.is_array()) return out;
  for (const auto& r : list) {
    Rule rule;
    rule.match = r.value("match", "");
    rule.text = r.value("text", "");
    if (r.contains("pieces")) rule.pieces = r["pieces"].get<std::vector<std::string>>();
    rule.pieceDelayMs = r.value("piece_delay_ms", 0);
    rule.delayMs = r.value("delay_ms", 0);
    rule.hold = r.value("hold", false);
    rule.status = r.value("status", 0);
    rule.error = r.value("error", "");
    out.push_back(std::move(rule));
  }
  return out;
}

const Rule* firstMatch(const std::vector<Rule>& rules, const std::string& a, const std::string& b) {
  for (const auto& r : rules) {
    if (a.find(r.match) != std::string::npos || b.find(r.match) != std::string::npos) return &r;
  }
  return nullptr;
}

long long millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class Driver {
 public:
  struct Flags {
    bool synthetic = false;                     // --synthetic-engine
    std::chrono::milliseconds answerBudget{0};  // --answer-budget-ms=N: local and Connected AI
    std::string demoServices;                   // --demo-services=TEXT: the status route's banner
    std::chrono::milliseconds guideWriteDeadline{0};  // --guide-write-deadline-ms=N: the guide's model step
    // --write-bound-ms=N: how long the store waits for an upsert's answer
    // before the import takes the index for stopped (a held write then
    // stays held until the test releases it).
    std::chrono::milliseconds writeBound{0};
    bool watchedIndex = false;  // --watched-index: the launcher's word on the search index
  };
  explicit Driver(Flags flags) : flags_(flags) {}

  core::Error Start() {
    if (dir_.Err()) return dir_.Err();
    auto services = testsupport::StartServiceStandIns(kDim, kCollection);
    if (!services) return services.error();
    ollama_ = std::move(services->ollama);
    qdrant_ = std::move(services->qdrant);
    auto openai = OpenAIStandIn::Start();
    if (!openai) return openai.error();
    openai_ = std::move(*openai);
    installScripts();
    auto web = testsupport::WebsiteStandIn::Start();
    if (!web) return web.error();
    web_ = std::move(*web);
    seedWebsite();

    cfg_ = config::Default();
    cfg_.ListenAddr = "127.0.0.1:8080";
    cfg_.OllamaURL = ollama_->URL();
    cfg_.QdrantURL = qdrant_->URL();
    cfg_.Collection = kCollection;
    cfg_.VectorDim = static_cast<int64_t>(kDim);
    cfg_.DataDir = dir_.path();
    cfg_.PolicyPath = dir_ / "policy.json";
    if (auto err = config::Save(dir_ / "config.json", cfg_)) return err;

    llm::ClientOptions co;
    co.Warmup = false;
    llm_ = std::make_shared<llm::Client>(cfg_.OllamaURL, cfg_.EmbedModel, cfg_.GenModel, cfg_.PlumbingModel,
                                         static_cast<int>(cfg_.GenCtx), static_cast<int>(cfg_.GenThreads), co);
    store::ClientOptions so;
    if (flags_.writeBound.count() > 0) so.Bounds.Write = flags_.writeBound;
    store_ = std::make_shared<store::Client>(cfg_.QdrantURL, cfg_.Collection, so);
    manifest_ = indexer::LoadManifest(dir_.path());
    if (auto err = manifest_->PersistenceError()) return err;
    if (auto err = seedLibrary()) return err;
    // A restart serves on the same port again: one below the range the
    // kernel hands out for outgoing connections, reserved among the tests
    // beside this one, so nothing else takes it while the port is closed.
    return serveCycle(testsupport::FreeLoopbackPort());
  }

  // Reads commands until "quit" or the end of standard input.
  void Run() {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      size_t sp = line.find(' ');
      std::string name = line.substr(0, sp);
      std::string arg = sp == std::string::npos ? "null" : line.substr(sp + 1);
      if (name == "quit") break;
      json reply;
      try {
        reply = command(name, json::parse(arg));
      } catch (const std::exception& e) {
        reply = {{"ok", false}, {"error", e.what()}};
      }
      emit(reply);
    }
    stopCycle();
  }

 private:
  void emit(const json& j) {
    std::lock_guard lock(outMu_);
    std::cout << j.dump() << std::endl;
  }

  // Waits until a release command; false when the caller hung up first.
  bool waitForRelease(const core::Context& caller) {
    core::DoneRegistration wake = caller.OnDone([this] {
      std::lock_guard lock(holdMu_);
      holdCv_.notify_all();
    });
    std::unique_lock lock(holdMu_);
    holdCv_.wait(lock, [&] { return released_ || caller.Done(); });
    return released_;
  }

  void installScripts() {
    ollama_->SetGenerate([this](const OllamaStandIn::GenerateCall& call) {
      std::optional<Rule> rule;
      {
        std::lock_guard lock(mu_);
        if (const Rule* r = firstMatch(ollamaRules_, call.System, call.Prompt)) rule = *r;
      }
      if (rule) {
        // The delay is slept without the script lock, so other calls go on;
        // it ends early when the caller hangs up (a stopped task, the
        // server's shutdown), so a long delay never holds the driver's end.
        if (rule->delayMs > 0 && core::Sleep(call.Ctx, std::chrono::milliseconds(rule->delayMs))) {
          return OllamaStandIn::GenerateReply::Failure(503, "the caller hung up");
        }
        if (rule->hold && !waitForRelease(call.Ctx)) {
          return OllamaStandIn::GenerateReply::Failure(503, "the caller hung up");
        }
        if (rule->status) return OllamaStandIn::GenerateReply::Failure(rule->status, rule->error);
        auto reply = OllamaStandIn::GenerateReply::WithText(rule->text);
        reply.Pieces = rule->pieces;
        reply.PieceDelay = std::chrono::milliseconds(rule->pieceDelayMs);
        return reply;
      }
      return OllamaStandIn::GenerateReply::WithText(OllamaStandIn::DefaultAnswer(call));
    });
    openai_->SetResponses([this](const OpenAIStandIn::ResponsesCall& call) {
      std::lock_guard lock(mu_);
      if (const Rule* r = firstMatch(openaiRules_, call.Instructions, call.Input)) {
        if (r->status) {
          OpenAIStandIn::APIError e;
          e.Status = r->status;
          e.Message = r->error;
          e.Type = "server_error";
          return OpenAIStandIn::ResponsesReply::Failing(e);
        }
        return OpenAIStandIn::ResponsesReply::WithText(r->text);
      }
      return OpenAIStandIn::ResponsesReply::WithText(OpenAIStandIn::DefaultAnswer(call));
    });
  }

  // A small website on "docs.test": a guide page linking two pages of its
  // section and one page elsewhere on the site.
  void seedWebsite() {
    using Page = testsupport::WebsiteStandIn::Page;
    web_->SetPage("docs.test", "/guide/",
                  Page::HTML("<html><head><title>Heron guide</title></head><body><h1>Herons</h1><p>Grey herons stand "
                             "still in shallow water and strike at fish.</p><a href=\"/guide/nests\">Nests</a> "
                             "<a href=\"/guide/calls\">Calls</a> <a href=\"/shop\">Shop</a></body></html>"));
    web_->SetPage("docs.test", "/guide/nests",
                  Page::HTML("<html><head><title>Heron nests</title></head><body><p>Herons nest together in tall "
                             "trees called heronries.</p></body></html>"));
    web_->SetPage("docs.test", "/guide/calls",
                  Page::HTML("<html><head><title>Heron calls</title></head><body><p>A heron's call is a harsh "
                             "croak heard at dusk.</p></body></html>"));
    // Not linked from the guide: a page whose text holds markup as text, and
    // a page that never answers until its request is given up (the guide's
    // stopped import).
    web_->SetPage("docs.test", "/notes/markup",
                  Page::HTML("<html><head><title>Markup &lt;b&gt; notes</title></head><body><p>Write &lt;b&gt;bold&lt;/b&gt; "
                             "and &lt;img src=x onerror=alert(1)&gt; as text.</p></body></html>"));
    Page stalled = Page::HTML("<html><head><title>Slow</title></head><body><p>Never sent.</p></body></html>");
    stalled.Injected.Stall = true;
    web_->SetPage("docs.test", "/slow/", stalled);
    web_->SetPage("docs.test", "/shop",
                  Page::HTML("<html><head><title>Shop</title></head><body><p>Binoculars and field guides.</p>"
                             "</body></html>"));
  }

  // The indexer the seeded libraries are stored through: small passages, no
  // summaries or analysis, so seeding needs no writer.
  indexer::Indexer seedIndexer() {
    indexer::Indexer ix;
    ix.LLM = llm_;
    ix.Store = store_;
    ix.Manifest = manifest_;
    ix.DataDir = dir_.path();
    ix.ChunkTokens = 60;
    ix.ChunkOverlap = 0;
    ix.SkipSummary = true;
    ix.SkipAnalysis = true;
    return ix;
  }

  core::Error seedLibrary() {
    indexer::Indexer ix = seedIndexer();
    for (const auto& d : kLibrary) {
      sources::SourceIdentity id;
      id.IdentityOrigin = d.origin;
      if (auto err = indexer::ingest(ix, core::Context::Background(), d.title, "book", id, "", d.text, nullptr)) {
        return core::Errorf("seed {}: {}", d.title, err);
      }
    }
    return {};
  }

  std::shared_ptr<agent::Agent> buildAgent() {
    auto a = std::make_shared<agent::Agent>();
    a->LLM = llm_;
    a->Store = store_;
    a->Policies = learning::LoadPolicyStore(cfg_.PolicyPath, cfg_.DataDir);
    a->Learning = learning::LoadLearning(cfg_.DataDir, llm_, store_);
    a->Manifest = manifest_;
    a->Telemetry = agent::LoadTelemetry(cfg_.DataDir);
    if (flags_.synthetic) {
      a->Pipeline = [this](const agent::Agent&, const core::Context& ctx, const std::string&,
                           const std::vector<agent::Turn>&, agent::AnswerOptions&, const agent::Emit& emit) {
        Synthetic plan;
        {
          std::lock_guard lock(mu_);
          plan = plan_;
        }
        agent::Reply r;
        std::string piece(plan.bytes, 'x');
        for (const std::string& line : plan.progress) {
          emit("progress", line);
          if (plan.delayMs > 0) (void)core::Sleep(ctx, std::chrono::milliseconds(plan.delayMs));
        }
        for (int i = 0; i < plan.tokens && !ctx.Err(); ++i) {
          // Words of the piece's size, so that the answer wraps like text.
          for (int j = 0; j < plan.bytes; ++j) {
            piece[j] = (j + 1) % 6 == 0 ? ' ' : static_cast<char>('a' + (i + j) % 26);
          }
          emit("token", piece);
          if (plan.delayMs > 0) (void)core::Sleep(ctx, std::chrono::milliseconds(plan.delayMs));
          if (!plan.answer) r.Answer += piece;
        }
        // A held answer ends only on a release command (or when its caller
        // hung up), so a test that acts while it runs never races it.
        if (plan.hold) (void)waitForRelease(ctx);
        if (plan.answer) r.Answer = *plan.answer;
        r.Sources.emplace();
        for (int k = 1; k <= plan.sources; ++k) {
          agent::Source src;
          src.N = k;
          src.Title = "Source " + std::to_string(k);
          src.Section = "Part " + std::to_string(k);
          const std::string once = "Passage " + std::to_string(k) + " of the synthetic answer, long enough to be cut on a word: " +
                                   std::string(40, 'w') + " and more words follow here until the end of the passage.";
          src.Text = once + " " + once;
          src.Cited = true;
          r.Sources->push_back(std::move(src));
        }
        r.Trace.emplace();
        r.AnswerMode = "local";
        return r;
      };
    }
    return a;
  }

  void record(std::string hook) {
    std::lock_guard lock(mu_);
    hooks_.push_back({{"hook", std::move(hook)}, {"at_ms", millisSince(started_)}});
  }

  // Builds a Server as the launcher does for one cycle and serves it on
  // port (0: any free port), waiting until it is bound.
  core::Error serveCycle(uint16_t port) {
    auto ix = std::make_shared<indexer::Indexer>();
    ix->LLM = llm_;
    ix->Store = store_;
    ix->Manifest = manifest_;
    ix->DataDir = dir_.path();
    auto srv = server::Server::New(store_, ix, cfg_);
    srv->DiskCfg = cfg_;
    srv->CfgPath = dir_ / "config.json";
    srv->BaseDir = dir_.path();
    srv->Version = "ui-test cycle " + std::to_string(++cycles_);
    srv->FirstRun = firstRun_;
    srv->DemoServices = flags_.demoServices;
    if (flags_.watchedIndex) srv->SearchIndex = searchIndex_;
    {
      std::lock_guard lock(mu_);
      srv->RestoreNotice = restoreNotice_;
      srv->Attention = attention_;
      if (srv->Attention && !repairFails_.empty() &&
          platform::Stat(server::repairRequestPath(cfg_.DataDir)).has_value()) {
        srv->Attention->repairFailed = repairFails_;
        srv->Attention->repairHelps = repairHelps_;
      }
    }
    srv->Agent = buildAgent();
    srv->chatLocalAnswerBudget = flags_.answerBudget;
    srv->chatConnectedAnswerBudget = flags_.answerBudget;
    if (flags_.guideWriteDeadline.count() > 0) srv->zuWriteDeadline = flags_.guideWriteDeadline;
    srv->announce = [](std::string_view) {};
    // Website imports reach the website stand-in by its names, and only it.
    srv->crawlNet.resolve = web_->Resolver();
    srv->crawlNet.allowForTest = web_->Address();
    srv->Connected->protector = platform::NewFileSecretProtector(dir_ / "keys");
    srv->Connected->modelsURL = openai_->URL() + "/v1/models";
    srv->Connected->baseURL = openai_->URL() + "/v1/responses";
    srv->Connected->UseStore(dir_.path());
    srv->Restart = [this] {
      record("Restart");
      post(Event::Restart);
    };
    srv->RequestShutdown = [this] {
      record("RequestShutdown");
      bool hangs;
      {
        std::lock_guard lock(mu_);
        hangs = shutdownHangs_;
      }
      if (!hangs) post(Event::Stop);
    };
    srv->ShutdownQdrant = [this](const core::Context&) -> std::pair<std::string, core::Error> {
      record("ShutdownQdrant");
      std::lock_guard lock(mu_);
      return {qdrantStop_, {}};
    };
    server::Server* raw = srv.get();
    {
      std::lock_guard lock(srvMu_);
      srv_ = std::move(srv);
    }
    std::string addr = "127.0.0.1:" + std::to_string(port);
    serving_ = std::thread([raw, addr] {
      if (auto err = raw->listenAndServeAt(addr)) std::fprintf(stderr, "serve: %s\n", err.message().c_str());
    });
    for (int i = 0; i < 2000 && raw->boundAddr().empty(); ++i) std::this_thread::sleep_for(5ms);
    std::string bound = raw->boundAddr();
    if (bound.empty()) return core::NewError("the server did not bind");
    port_ = static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
    return {};
  }

  void stopCycle() {
    std::unique_ptr<server::Server> srv;
    {
      std::lock_guard lock(srvMu_);
      srv = std::move(srv_);
    }
    if (!srv) return;
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    core::CancelScope scope(cancel);
    (void)srv->Shutdown(ctx);
    if (serving_.joinable()) serving_.join();
    srv.reset();
  }

  // The hooks run on the server's own threads, which a Shutdown joins, so a
  // new cycle is started from the control thread.
  enum class Event { Restart, Stop };
  void post(Event e) {
    std::lock_guard lock(ctlMu_);
    if (control_.joinable()) control_.join();
    control_ = std::thread([this, e] {
      stopCycle();
      if (e == Event::Restart) {
        if (auto err = serveCycle(port_)) std::fprintf(stderr, "restart: %s\n", err.message().c_str());
      }
    });
  }

  json calls() {
    json out;
    {
      std::lock_guard lock(mu_);
      out["hooks"] = hooks_;
    }
    json gen = json::array();
    for (const auto& c : ollama_->GenerateCalls()) {
      gen.push_back({{"model", c.Model}, {"system", c.System}, {"prompt", c.Prompt}, {"format", c.Format}});
    }
    out["ollama_generate"] = gen;
    json resp = json::array();
    for (const auto& c : openai_->ResponsesCalls()) {
      resp.push_back({{"model", c.Model}, {"instructions", c.Instructions}, {"input", c.Input}});
    }
    out["openai_responses"] = resp;
    out["openai_requests"] = openai_->Requests().size();
    out["repair_requested"] = platform::Stat(server::repairRequestPath(cfg_.DataDir)).has_value();
    return out;
  }

  // A summary point for River Notes carrying one current related
  // suggestion (Garden Journal) and one contradiction whose evidence names
  // an older version of Garden Journal, so that it is presented as outdated.
  json seedEdges() {
    std::string river, garden, riverHash, gardenHash;
    for (const auto& d : manifest_->List()) {
      if (d.Title == "River Notes") river = d.DocID, riverHash = d.Hash;
      if (d.Title == "Garden Journal") garden = d.DocID, gardenHash = d.Hash;
    }
    const json related = {{"doc_id", garden}, {"title", "Garden Journal"}, {"system", ""}, {"score", 0.82},
                          {"machine_generated", true}, {"created_at", "2026-01-05T10:00:00Z"},
                          {"evidence", {{{"doc_id", river}, {"content_hash", riverHash}},
                                        {{"doc_id", garden}, {"content_hash", gardenHash}}}}};
    const json contradicts = {{"doc_id", garden}, {"title", "Garden Journal"}, {"question", "When do floods come?"},
                              {"machine_generated", true}, {"created_at", "2026-01-05T10:00:00Z"},
                              {"evidence", {{{"doc_id", river}, {"content_hash", riverHash}},
                                            {{"doc_id", garden}, {"content_hash", "an-older-version"}}}}};
    const json payload = {{"doc_id", river}, {"level", "doc_summary"}, {"title", "River Notes"},
                          {"text", "The Vardar from the Shar mountains to the Aegean, and its floods."},
                          {"related_docs", json::array({related})}, {"contradicts", json::array({contradicts})}};
    core::json::Value decoded;
    if (auto err = core::json::Unmarshal(payload.dump(), decoded)) return {{"ok", false}, {"error", err.message()}};
    store::Point point;
    point.ID = "5f0e0a1c-0000-4000-8000-000000000001";
    point.Vector.assign(kDim, 0.0f);
    point.Vector[0] = 1.0f;
    for (const auto& [k, v] : decoded.Fields()) point.Payload[k] = v;
    if (auto err = store_->Upsert(std::span<const store::Point>(&point, 1))) {
      return {{"ok", false}, {"error", err.message()}};
    }
    return {{"ok", true}, {"river", river}, {"garden", garden}};
  }

  // Two more sources through the real ingest pipeline, each filed on a
  // collection of its own; the second carries markup in its title and text,
  // which every place of the page must show as text.
  json seedGuide() {
    static const SeedDoc more[] = {
        {"upload://flood-timeline.md", "Flood Timeline",
         "# Deadlines\n\nThe embankment survey is due before 1 May 2027.\n\nThe flood report is due on 30 June 2027 "
         "at the latest.\n"},
        {"upload://hostile.md", "<img src=x onerror=alert(1)>",
         "# Compost\n\nThe <b>compost</b> heap is turned every three weeks, and the <b>tomato</b> beds get it in "
         "spring.\n"},
    };
    static const char* collections[] = {"Rivers", "Gardens"};
    indexer::Indexer ix = seedIndexer();
    json ids = json::object();
    for (size_t i = 0; i < std::size(more); ++i) {
      sources::SourceIdentity id;
      id.IdentityOrigin = more[i].origin;
      if (auto err = indexer::ingest(ix, core::Context::Background(), more[i].title, "book", id, "", more[i].text, nullptr)) {
        return {{"ok", false}, {"error", err.message()}};
      }
      for (auto d : manifest_->List()) {
        if (d.Title != more[i].title) continue;
        d.Collection = collections[i];
        ids[collections[i]] = d.DocID;
        if (auto err = manifest_->RecordMany({d})) return {{"ok", false}, {"error", err.message()}};
      }
    }
    return {{"ok", true}, {"ids", ids}};
  }

  // A learning store with something in every section of the Teach screen:
  // three pending proposals (an instruction, a rulebook change, a note),
  // two instructions, and notes waiting for review, approved and stale.
  json seedLearning() {
    std::shared_ptr<learning::Learning> l;
    std::shared_ptr<learning::PolicyStore> policies;
    {
      std::lock_guard lock(srvMu_);
      if (!srv_ || !srv_->Agent) return {{"ok", false}, {"error", "not serving"}};
      l = srv_->Agent->Learning;
      policies = srv_->Agent->Policies;
    }
    std::string river, garden;
    for (const auto& d : manifest_->List()) {
      if (d.Title == "River Notes") river = d.DocID;
      if (d.Title == "Garden Journal") garden = d.DocID;
    }
    auto ctx = core::Context::Background();
    for (const char* text : {"Give the year of every flood you mention.", "Name <b>units</b> as the source writes them."}) {
      if (auto r = l->AddLesson(ctx, text, "global"); r.err) return {{"ok", false}, {"error", r.err.message()}};
    }
    auto makeNote = [](std::string topic, std::string text, const std::string& doc, std::string status,
                       std::string reason) {
      learning::Pattern p;
      p.Topic = std::move(topic);
      p.Text = std::move(text);
      p.DocIDs = std::vector<std::string>{doc};
      p.Status = std::move(status);
      p.StaleReason = std::move(reason);
      return p;
    };
    // A note names the version of its source it was drafted from; approving
    // it checks that version against the library.
    auto sourceRef = [this](const std::string& doc, const std::string& title) {
      learning::SourceRef ref;
      ref.DocID = doc;
      ref.Title = title;
      if (auto rec = manifest_->Get(doc)) ref.ContentHash = rec->Hash;
      return ref;
    };
    learning::Proposal lesson;
    lesson.Kind = "lesson";
    lesson.Summary = "Add instruction: answer gardening questions with the month.";
    lesson.Lesson.emplace();
    lesson.Lesson->Text = "Answer gardening questions with the month.";
    lesson.Lesson->Scope = "global";
    learning::Proposal policy;
    policy.Kind = "policy";
    policy.Summary = "Use nine passages per answer.";
    policy.Policy = policies->Get();
    policy.Policy->TopK = 9;
    learning::Proposal note;
    note.Kind = "pattern";
    note.Summary = "Working knowledge: river towns";
    note.Pattern = makeNote("River towns", "The Vardar passes Skopje and Veles.", river, "", "");
    note.Pattern->SourceRefs.push_back(sourceRef(river, "River Notes"));
    for (auto* p : {&lesson, &policy, &note}) {
      if (auto r = l->AddProposal(*p); r.err) return {{"ok", false}, {"error", r.err.message()}};
    }
    learning::Pattern candidate = makeNote(
        "Vardar floods",
        "- Spring floods were tamed by **embankments** after 1962.\n- <img src=x onerror=alert(1)> stays text.", river,
        "", "");
    candidate.SourceRefs.push_back(sourceRef(river, "River Notes"));
    const learning::Pattern notes[] = {
        candidate,
        makeNote("Garden rhythm", "Compost is turned every three weeks.", garden, "", ""),
        makeNote("Tomato spacing", "Sixty centimetres apart, in full sun.", garden, "validated", ""),
        makeNote("Seedling dates", "Seedlings go out after the last frost.", garden, "stale",
                 "A source of this note changed since it was drafted."),
    };
    for (const auto& p : notes) {
      if (auto r = l->AddPattern(ctx, p); r.err) return {{"ok", false}, {"error", r.err.message()}};
    }
    return {{"ok", true}, {"river", river}, {"garden", garden}};
  }

  // More candidates for the review inbox: count notes "<prefix> NN", each
  // citing River Notes, waiting for review.
  json seedNotes(const json& arg) {
    std::shared_ptr<learning::Learning> l;
    {
      std::lock_guard lock(srvMu_);
      if (!srv_ || !srv_->Agent) return {{"ok", false}, {"error", "not serving"}};
      l = srv_->Agent->Learning;
    }
    std::string river;
    for (const auto& d : manifest_->List()) {
      if (d.Title == "River Notes") river = d.DocID;
    }
    const int count = arg.value("count", 0);
    const std::string prefix = arg.value("prefix", "Candidate");
    auto ctx = core::Context::Background();
    for (int i = 0; i < count; ++i) {
      char num[16];
      std::snprintf(num, sizeof num, "%02d", i + 1);
      learning::Pattern p;
      p.Topic = prefix + " " + num;
      p.Text = "The Vardar passes town " + std::string(num) + ".";
      p.DocIDs = std::vector<std::string>{river};
      if (auto r = l->AddPattern(ctx, p); r.err) return {{"ok", false}, {"error", r.err.message()}};
    }
    return {{"ok", true}};
  }

  // What the library's repair says of a data folder whose only trouble is the
  // given safety marker: its own sentence, as the launcher passes it on.
  // The repair's outcome for a library holding marker (over a search index
  // that does not answer, with storeDown).
  core::Result<indexer::LibraryRepairOutcome> repairOutcomeFor(const std::string& marker, bool storeDown,
                                                               const std::string& name = "marker-check") {
    const std::string folder = dir_ / name;
    if (auto err = platform::MkdirAll(folder, 0700)) return std::unexpected(err);
    dir_.Write(name + "/manifest.json.unhealthy", marker);
    indexer::LibraryRepairOptions o;
    o.DataDir = folder;
    o.Store = storeDown ? std::make_shared<store::Client>("http://127.0.0.1:1", cfg_.Collection) : store_;
    indexer::LibraryRepairOutcome out = indexer::RepairLibraryManifest(core::Context::Background(), o);
    if (out.Repaired) return std::unexpected(core::NewError("the repair acted on the marker"));
    return out;
  }

  // A folder import cut short: the folder and its record in the data folder.
  json seedCutImport(const json& arg) {
    if (arg.value("damaged", false)) {
      dir_.Write(std::string(server::library::importRecordsName), "{\"imports\": [{\"id\": 7");
      return {{"ok", true}};
    }
    const std::string folder = dir_ / "cut-import";
    if (auto err = platform::MkdirAll(folder, 0700)) return {{"ok", false}, {"error", err.message()}};
    const json files = arg.value("files", json::object());
    const core::Time started = core::Now().UTC();
    // The files the import brought in before it was cut: imported by a
    // folder import of the folder holding only them, after its start.
    const std::vector<std::string> in = arg.value("in", std::vector<std::string>{});
    if (!in.empty()) {
      for (const std::string& name : in) dir_.Write("cut-import/" + name, files.value(name, std::string()));
      indexer::Indexer ix = seedIndexer();
      sources::SourceIdentity root;
      root.IdentityOrigin = folder;
      root.DisplayOrigin = folder;
      indexer::IngestOutcome out = indexer::ingestDirResultAtSources(ix, core::Context::Background(), folder, {}, &root);
      if (out.Err) return {{"ok", false}, {"error", out.Err.message()}};
    }
    for (auto it = files.begin(); it != files.end(); ++it) dir_.Write("cut-import/" + it.key(), it->get<std::string>());
    server::library::ImportRecord r;
    r.ID = "cut-import-1";
    r.Kind = "folder";
    r.Path = folder;
    r.DisplayPath = folder;
    r.StartedAt = started;
    r.FilesTotal = arg.value("files_total", 0);
    r.FilesDone = arg.value("files_done", 0);
    r.Reimported = arg.value("reimported", 0);
    r.Summarize = false;
    r.Profile = "quick";
    r.EnrichmentMode = "local";
    r.EvidenceBasis = "sources";
    r.ConnectionScope = "none";
    r.ConnectionCategory = "connection";
    if (auto err = server::library::writeImportRecords(cfg_.DataDir, {r}))
      return {{"ok", false}, {"error", err.message()}};
    return {{"ok", true}, {"path", folder}};
  }

  // The repair's needs-re-import list: [{"origin","title","reason","readable"}];
  // an entry with "file_text" is a file written under the state folder and
  // imported first (readable, listed under its path).
  json seedReimport(const json& arg) {
    std::vector<indexer::RecoveryEntry> list;
    int files = 0;
    for (const auto& d : arg) {
      indexer::RecoveryEntry e;
      e.Origin = d.value("origin", "");
      e.Title = d.value("title", "");
      e.Reason = d.value("reason", "");
      e.Readable = d.value("readable", false);
      if (d.contains("file_text")) {
        if (auto err = platform::MkdirAll(dir_ / "reimport", 0700)) return {{"ok", false}, {"error", err.message()}};
        e.Origin = dir_.Write("reimport/" + std::to_string(++files) + ".md", d.value("file_text", ""));
        e.Readable = true;
        indexer::Indexer ix = seedIndexer();
        sources::SourceIdentity id;
        id.IdentityOrigin = e.Origin;
        if (auto err = indexer::ingest(ix, core::Context::Background(), e.Title, "file", id, "",
                                       d.value("file_text", ""), nullptr)) {
          return {{"ok", false}, {"error", err.message()}};
        }
        // The entry is made for the version just imported, as the repair
        // makes it; "lost": the search index lost its passages.
        if (auto rec = ix.Manifest->Get(indexer::DocIDFor(e.Origin))) {
          e.RecordHash = rec->Hash;
          e.RecordIndexedAt = rec->IndexedAt;
        }
        if (d.value("lost", false)) {
          if (auto err = ix.Store->DeleteByDoc(indexer::DocIDFor(e.Origin))) {
            return {{"ok", false}, {"error", err.message()}};
          }
        }
        if (d.value("gone", false)) {
          if (auto err = platform::Remove(e.Origin)) return {{"ok", false}, {"error", err.message()}};
          e.Readable = false;
        }
      }
      e.DocID = indexer::DocIDFor(e.Origin);
      list.push_back(std::move(e));
    }
    if (auto err = indexer::WriteRecoveryList(cfg_.DataDir, list)) return {{"ok", false}, {"error", err.message()}};
    return {{"ok", true}};
  }

  // Sources imported as they would be from their origins: a list of
  // {"origin", "title", "text"} ("display_origin" optional).
  json seedSources(const json& arg) {
    indexer::Indexer ix = seedIndexer();
    for (const auto& d : arg) {
      if (!d.contains("text")) continue;
      sources::SourceIdentity id;
      id.IdentityOrigin = d.value("origin", "");
      id.DisplayOrigin = d.value("display_origin", "");
      const std::string title = d.value("title", ""), text = d.value("text", "");
      const bool web = id.IdentityOrigin.starts_with("http");
      if (auto err = indexer::ingest(ix, core::Context::Background(), title, web ? "web" : "book", id,
                                     web ? id.IdentityOrigin : "", text, nullptr)) {
        return {{"ok", false}, {"error", err.message()}};
      }
    }
    // Then each source's suggested connections, to sources seeded before.
    for (const auto& d : arg) {
      if (!d.contains("related")) continue;
      const std::string docID = indexer::DocIDFor(d.value("origin", ""));
      json edges = json::array();
      for (const auto& other : d["related"]) {
        const std::string otherID = indexer::DocIDFor(other.get<std::string>());
        auto rec = manifest_->Get(otherID);
        if (!rec) return {{"ok", false}, {"error", "no source seeded under " + other.get<std::string>()}};
        edges.push_back({{"doc_id", otherID}, {"title", rec->Title}, {"score", 0.9}, {"machine_generated", true},
                         {"created_at", "2026-01-05T10:00:00Z"}});
      }
      const json payload = {{"doc_id", docID},          {"level", "doc_summary"}, {"title", d.value("title", "")},
                            {"text", d.value("text", "")}, {"related_docs", edges}};
      core::json::Value decoded;
      if (auto err = core::json::Unmarshal(payload.dump(), decoded)) return {{"ok", false}, {"error", err.message()}};
      store::Point point;
      point.ID = indexer::pointID(docID, 1'000'000);
      point.Vector.assign(kDim, 0.0f);
      point.Vector[1] = 1.0f;
      for (const auto& [k, v] : decoded.Fields()) point.Payload[k] = v;
      if (auto err = store_->Upsert(std::span<const store::Point>(&point, 1))) {
        return {{"ok", false}, {"error", err.message()}};
      }
    }
    return {{"ok", true}};
  }

  json command(const std::string& name, const json& arg) {
    json ok = {{"ok", true}};
    if (name == "first-run") {
      std::string op = arg.at("op");
      auto* fr = firstRun_.get();
      if (op == "phase") {
        server::FirstRunSetup::SetPhase(fr, arg.value("phase", ""), arg.value("detail", ""));
      } else if (op == "models") {
        server::FirstRunSetup::BeginModels(fr, arg.at("names").get<std::vector<std::string>>());
      } else if (op == "start") {
        server::FirstRunSetup::StartModel(fr, arg.value("name", ""));
      } else if (op == "done") {
        server::FirstRunSetup::FinishModel(fr);
      } else if (op == "fail-model") {
        server::FirstRunSetup::FailModel(fr, arg.value("name", ""));
      } else if (op == "fail") {
        server::FirstRunSetup::Fail(fr, arg.value("phase", ""), arg.value("detail", ""));
      } else if (op == "finish") {
        server::FirstRunSetup::Finish(fr);
      } else {
        return {{"ok", false}, {"error", "unknown first-run op " + op}};
      }
      return ok;
    }
    if (name == "script") {
      {
        std::lock_guard lock(holdMu_);
        released_ = false;
      }
      std::lock_guard lock(mu_);
      if (arg.contains("ollama")) ollamaRules_ = readRules(arg["ollama"]);
      if (arg.contains("openai")) openaiRules_ = readRules(arg["openai"]);
      return ok;
    }
    if (name == "release") {
      {
        std::lock_guard lock(holdMu_);
        released_ = true;
      }
      holdCv_.notify_all();
      return ok;
    }
    if (name == "ollama-down") {
      if (arg.get<bool>()) {
        ollama_->FailWith(OllamaStandIn::kPs, 0, 500, "model server stopped");
      } else {
        ollama_->ClearFaults(OllamaStandIn::kPs);
      }
      return ok;
    }
    if (name == "snapshots-stall") {
      if (arg.get<bool>()) {
        qdrant_->SetFault(demo::QdrantStandIn::kCreateSnapshot, {.Stall = true});
      } else {
        qdrant_->ClearFaults(demo::QdrantStandIn::kCreateSnapshot);
      }
      return ok;
    }
    if (name == "qdrant-fail-next") {
      // The next request of one Qdrant route answers 500.
      static const std::pair<const char*, const char*> routes[] = {
          {"scroll", demo::QdrantStandIn::kScroll},   {"search", demo::QdrantStandIn::kSearch},
          {"upsert", demo::QdrantStandIn::kUpsert},   {"points", demo::QdrantStandIn::kGetPoints},
          {"delete", demo::QdrantStandIn::kDeletePoints}, {"payload", demo::QdrantStandIn::kSetPayload},
          {"count", demo::QdrantStandIn::kCount}};
      const std::string want = arg.get<std::string>();
      for (const auto& [short_name, route] : routes) {
        if (want != short_name) continue;
        qdrant_->FailCall(route, qdrant_->Calls(route) + 1, {.Status = 500});
        return ok;
      }
      return {{"ok", false}, {"error", "unknown Qdrant route " + want}};
    }
    if (name == "qdrant-hold") {
      // One Qdrant route holds every request without an answer until its
      // caller gives up ("hold": true), or answers again (false): a search
      // index that stops answering writes, or stops answering at all.
      static const std::pair<const char*, const char*> routes[] = {
          {"upsert", demo::QdrantStandIn::kUpsert},
          {"collection", demo::QdrantStandIn::kGetCollection},
          {"count", demo::QdrantStandIn::kCount},
          {"readyz", demo::QdrantStandIn::kReadyz}};
      const std::string want = arg.value("route", "");
      for (const auto& [short_name, route] : routes) {
        if (want != short_name) continue;
        if (arg.value("hold", true)) {
          qdrant_->SetFault(route, {.Stall = true});
        } else {
          qdrant_->ClearFaults(route);
        }
        return ok;
      }
      return {{"ok", false}, {"error", "unknown Qdrant route " + want}};
    }
    if (name == "qdrant-stop") {
      std::lock_guard lock(mu_);
      qdrantStop_ = arg.get<std::string>();
      return ok;
    }
    if (name == "search-index") {
      if (!flags_.watchedIndex) return {{"ok", false}, {"error", "search-index needs --watched-index"}};
      const std::string what = arg.get<std::string>();
      if (what == "ended") {
        qdrant_->SetFault(demo::QdrantStandIn::kGetCollection, {.Drop = true});
        ++indexRestarts_;
        searchIndex_->Restarting(indexRestarts_, 3,
                                 "The private search index stopped (killed); VE MO is starting it again (restart " +
                                     std::to_string(indexRestarts_) + " of 3).");
        return ok;
      }
      if (what == "back") {
        qdrant_->ClearFaults(demo::QdrantStandIn::kGetCollection);
        searchIndex_->Restarted(indexRestarts_, 3,
                                "The private search index answers again (restart " + std::to_string(indexRestarts_) +
                                    " of 3).");
        return ok;
      }
      return {{"ok", false}, {"error", "unknown search-index step " + what}};
    }
    if (name == "shutdown-hangs") {
      std::lock_guard lock(mu_);
      shutdownHangs_ = arg.get<bool>();
      return ok;
    }
    if (name == "connected") {
      std::lock_guard lock(srvMu_);
      if (!srv_) return {{"ok", false}, {"error", "not serving"}};
      if (auto err = srv_->Connected->Configure(arg.value("key", ""), arg.value("model", ""))) {
        return {{"ok", false}, {"error", err.message()}};
      }
      return ok;
    }
    if (name == "synthetic") {
      {
        std::lock_guard lock(holdMu_);
        released_ = false;
      }
      std::lock_guard lock(mu_);
      plan_.hold = arg.value("hold", false);
      plan_.tokens = arg.value("tokens", 0);
      plan_.bytes = arg.value("bytes", 10);
      plan_.delayMs = arg.value("delay_ms", 0);
      plan_.sources = arg.value("sources", 0);
      plan_.answer.reset();
      if (arg.contains("answer")) plan_.answer = arg["answer"].get<std::string>();
      plan_.progress = arg.value("progress", std::vector<std::string>{});
      return ok;
    }
    if (name == "seed-docs") {
      const int count = arg.value("count", 0);
      const std::string prefix = arg.value("prefix", "Record");
      static const char* collections[] = {"Archive", "Field notes", "Letters"};
      static const char* perspectives[] = {"History", "Geography"};
      std::vector<indexer::DocRecord> records;
      records.reserve(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        char num[16];
        std::snprintf(num, sizeof num, "%03d", i);
        indexer::DocRecord r;
        r.DocID = prefix + "-" + num;
        for (auto& c : r.DocID) c = (c == ' ') ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.Title = prefix + " " + num;
        r.SourceType = i % 4 == 0 ? "web" : "book";
        r.Origin = i % 4 == 0 ? "https://records.test/" + std::string(num) : "/seed/" + r.DocID + ".txt";
        r.Collection = collections[i % 3];
        r.Perspective = perspectives[i % 2];
        if (i % 5 == 0) r.Tags = {"marked"};
        r.Chunks = 1 + i % 7;
        r.IndexedAt = core::Unix(1'700'000'000 + 60LL * i, 0);
        records.push_back(std::move(r));
      }
      if (auto err = manifest_->RecordMany(std::move(records))) return {{"ok", false}, {"error", err.message()}};
      return ok;
    }
    if (name == "seed-learning") return seedLearning();
    if (name == "seed-guide") return seedGuide();
    if (name == "seed-edges") return seedEdges();
    if (name == "seed-notes") return seedNotes(arg);
    if (name == "seed-sources") return seedSources(arg);
    if (name == "seed-cut-import") return seedCutImport(arg);
    if (name == "seed-reimport") return seedReimport(arg);
    if (name == "calls") {
      json out = calls();
      out["ok"] = true;
      return out;
    }
    if (name == "attention") {
      std::optional<server::LibraryAttention> next;
      if (!arg.is_null()) {
        server::LibraryAttention& a = next.emplace();
        a.reason = arg.value("reason", "");
        a.reportPath = arg.value("report", "");
        for (const json& d : arg.value("documents", json::array())) {
          a.documents.push_back({d.value("title", ""), d.value("origin", ""), d.value("why", "")});
        }
        if (arg.contains("start_marker")) {
          // As the launcher's start: the manifest's reason, then what its
          // repair found.
          auto out = repairOutcomeFor(arg.value("start_marker", ""), false, arg.value("marker_folder", "marker-check"));
          if (!out) return {{"ok", false}, {"error", out.error().message()}};
          a.reason = std::string(server::attentionManifestReason);
          server::followRepairOutcome(a, out->RetryHelps, out->WayOut);
          a.reason += " " + out->Attention;
        }
        if (arg.value("unhealthy", false)) {
          manifest_->MarkPersistenceUnhealthy(core::NewError(
              "manifest reconciliation is blocked by " + (dir_ / "manifest.json.unhealthy") +
              ": {\"operation\":\"import documents\"}"));
        }
      }
      {
        std::lock_guard lock(mu_);
        repairFails_ = arg.is_null() ? "" : arg.value("repair_fails", "");
        repairHelps_ = true;
        if (!arg.is_null() && arg.contains("repair_fails_marker")) {
          auto out = repairOutcomeFor(arg.value("repair_fails_marker", ""), arg.value("repair_fails_store_down", false));
          if (!out) return {{"ok", false}, {"error", out.error().message()}};
          repairFails_ = out->Attention;
          repairHelps_ = out->RetryHelps;
        }
        attention_ = std::move(next);
      }
      {
        std::lock_guard lock(ctlMu_);
        if (control_.joinable()) control_.join();
      }
      stopCycle();
      if (auto err = serveCycle(port_)) return {{"ok", false}, {"error", err.message()}};
      return ok;
    }
    if (name == "restore-notice") {
      {
        std::lock_guard lock(mu_);
        restoreNotice_ = arg.is_string() ? arg.get<std::string>() : "";
      }
      {
        std::lock_guard lock(ctlMu_);
        if (control_.joinable()) control_.join();
      }
      stopCycle();
      if (auto err = serveCycle(port_)) return {{"ok", false}, {"error", err.message()}};
      return ok;
    }
    if (name == "stop-serving") {
      {
        std::lock_guard lock(ctlMu_);
        if (control_.joinable()) control_.join();
      }
      stopCycle();
      return ok;
    }
    if (name == "serve") {
      {
        std::lock_guard lock(ctlMu_);
        if (control_.joinable()) control_.join();
      }
      bool serving;
      {
        std::lock_guard lock(srvMu_);
        serving = srv_ != nullptr;
      }
      if (serving) return {{"ok", false}, {"error", "already serving"}};
      if (auto err = serveCycle(port_)) return {{"ok", false}, {"error", err.message()}};
      return ok;
    }
    return {{"ok", false}, {"error", "unknown command " + name}};
  }

 public:
  json Ready() const {
    return {{"url", "http://127.0.0.1:" + std::to_string(port_)},
            {"qdrant", qdrant_->URL()},
            {"ollama", ollama_->URL()},
            {"openai", openai_->URL()},
            {"openai_key", OpenAIStandIn::Options{}.APIKey},
            {"website", web_->URL("docs.test", "/guide/")}};
  }

  ~Driver() {
    {
      std::lock_guard lock(ctlMu_);
      if (control_.joinable()) control_.join();
    }
    stopCycle();
  }

 private:
  vemo::testing::TempDir dir_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::unique_ptr<OllamaStandIn> ollama_;
  std::unique_ptr<demo::QdrantStandIn> qdrant_;
  std::unique_ptr<OpenAIStandIn> openai_;
  std::unique_ptr<testsupport::WebsiteStandIn> web_;
  config::Config cfg_;
  std::shared_ptr<llm::Client> llm_;
  std::shared_ptr<store::Client> store_;
  std::shared_ptr<indexer::Manifest> manifest_;
  std::shared_ptr<server::FirstRunSetup> firstRun_ = std::make_shared<server::FirstRunSetup>();

  std::mutex outMu_;
  // Guards the scripts, the hook record and the hook answers.
  std::mutex mu_;
  std::vector<Rule> ollamaRules_;
  // A held reply waits for released_ (set by release, cleared by script).
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  bool released_ = false;
  std::vector<Rule> openaiRules_;
  json hooks_ = json::array();
  std::string qdrantStop_ = "stopped";
  // The launcher's word on the search index (--watched-index), kept across
  // cycles; changed by the control thread only.
  std::shared_ptr<server::SearchIndexRestarts> searchIndex_ = std::make_shared<server::SearchIndexRestarts>();
  int indexRestarts_ = 0;
  struct Synthetic {
    int tokens = 0;
    int bytes = 10;
    int delayMs = 0;
    int sources = 0;
    bool hold = false;  // the answer ends only after a release command
    std::optional<std::string> answer;
    std::vector<std::string> progress;
  };
  const Flags flags_;
  Synthetic plan_;
  bool shutdownHangs_ = false;
  std::optional<server::LibraryAttention> attention_;
  std::string repairFails_;
  bool repairHelps_ = true;
  std::string restoreNotice_;

  // The serving cycle: the server, its thread and its port.
  std::mutex srvMu_;
  std::unique_ptr<server::Server> srv_;
  std::thread serving_;
  uint16_t port_ = 0;
  int cycles_ = 0;
  std::mutex ctlMu_;
  std::thread control_;
};

}  // namespace
}  // namespace vemo::uitest

int main(int argc, char** argv) {
  vemo::uitest::Driver::Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--synthetic-engine") {
      flags.synthetic = true;
    } else if (a.starts_with("--answer-budget-ms=")) {
      flags.answerBudget = std::chrono::milliseconds(std::stoll(std::string(a.substr(19))));
    } else if (a.starts_with("--guide-write-deadline-ms=")) {
      flags.guideWriteDeadline = std::chrono::milliseconds(std::stoll(std::string(a.substr(26))));
    } else if (a.starts_with("--write-bound-ms=")) {
      flags.writeBound = std::chrono::milliseconds(std::stoll(std::string(a.substr(17))));
    } else if (a == "--watched-index") {
      flags.watchedIndex = true;
    } else if (a.starts_with("--demo-services=")) {
      flags.demoServices = std::string(a.substr(16));
    } else {
      std::fprintf(stderr, "vemo-ui-driver: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  vemo::uitest::Driver d(flags);
  if (auto err = d.Start()) {
    std::fprintf(stderr, "vemo-ui-driver: %s\n", err.message().c_str());
    return 1;
  }
  std::cout << d.Ready().dump() << std::endl;
  d.Run();
  return 0;
}
