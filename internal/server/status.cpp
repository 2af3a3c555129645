// GET /api/status, the settings routes, the library summaries they share
// with other routes, and the manifest health gate.
#include <algorithm>
#include <mutex>
#include <optional>

#include "internal/config/config_json.h"
#include "internal/core/json_time.h"
#include "internal/core/log.h"
#include "internal/httpclient/httpclient.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/queue.h"
#include "internal/server/library/library.h"
#include "internal/server/recovery.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace vemo::server {

namespace {

// What the probes read of the two services' answers.
struct psModel {
  std::string Name;
  int64_t Size = 0;
};
struct psReply {
  std::optional<std::vector<psModel>> Models;
};
struct collectionInfo {
  int64_t PointsCount = 0;
};
struct collectionReply {
  std::optional<collectionInfo> Result;
};

// The attention state as the page reads it.
struct attentionDocument {
  std::string Title;
  std::string Origin;
  std::string Why;
};
// Documents that lost passages and whose files still read: imported again
// by themselves (once the repair can finish, while the library refuses
// changes). How many, and the first few by title and where they are.
struct attentionNamedDocument {
  std::string Title;
  std::string Origin;
};
struct attentionLostPassages {
  int64_t Count = 0;
  std::vector<attentionNamedDocument> Documents;
};
// The most such documents the status names; the Knowledge base lists all.
constexpr size_t kAttentionNamedDocuments = 10;

struct attentionAnswer {
  std::string Command;
  std::vector<attentionDocument> Documents;
  std::optional<attentionLostPassages> LostPassages;
  std::string Reason;
  std::string Report;
  // What is refused until the repair, read from the stores themselves.
  bool RefusesLibraryChanges = false;
  bool RefusesTeaching = false;
  // The person's repair could not finish: what happened and what to do.
  std::string RepairFailed;
  // Whether the repair (the button or the command) can get further than
  // the last one; false for a cause every repair stops on alike.
  bool RepairHelps = true;
};

struct statusAnswer {
  std::optional<attentionAnswer> Attention;
  std::string DemoServices;
  // Folder imports cut short when VE MO stopped (GET /api/imports/interrupted).
  int64_t InterruptedImports = 0;
  // The copy a damaged record of those imports was set aside as during this
  // run, until the person dismisses the notice.
  std::string ImportRecordsSetAside;
  // Files per minute of this computer's finished imports, by preparation.
  std::map<std::string, double> ImportRates;
  // Documents the library repair listed to be imported again
  // (GET /api/library/needs-reimport).
  int64_t NeedsReimport = 0;
  // Of those, the ones VE MO cannot read, which wait for the person; the
  // others the re-import job imports by itself.
  int64_t NeedsReimportUnreadable = 0;
  int64_t JobsRunning = 0;
  // Of those, the ones a search index holds without an answer: the index
  // does not answer their writes, even while it answers the status.
  int64_t JobsHeld = 0;
  core::json::Value Ollama;
  core::json::Value Qdrant;
  int64_t Queued = 0;
  // A restore cut short that the start completed or undid, until dismissed.
  std::string RestoreNotice;
  // This server's run: another after a restart, so that a page waiting for
  // the restart can tell the new run from the one still stopping.
  std::string Instance;
  std::optional<FirstRunSnapshot> Setup;
  int64_t SourcePassages = 0;
  int64_t Sources = 0;
  // GET /api/status/events has something to tell: a launcher watches the
  // search index.
  bool StatusEvents = false;
  std::string SuggestedQuestion;
  std::string Version;
};

struct settingsSaved {
  bool RestartRequired = true;
  bool Saved = true;
};

}  // namespace
}  // namespace vemo::server

namespace vemo::core::json {
using namespace vemo::server;
template <>
struct Record<psModel> {
  static constexpr std::string_view Name = "psModel";
  static auto Fields() { return std::tuple{Field("name", &psModel::Name), Field("size", &psModel::Size)}; }
};
template <>
struct Record<psReply> {
  static constexpr std::string_view Name = "psReply";
  static auto Fields() { return std::tuple{Field("models", &psReply::Models)}; }
};
template <>
struct Record<collectionInfo> {
  static constexpr std::string_view Name = "collectionInfo";
  static auto Fields() { return std::tuple{Field("points_count", &collectionInfo::PointsCount)}; }
};
template <>
struct Record<collectionReply> {
  static constexpr std::string_view Name = "collectionReply";
  static auto Fields() { return std::tuple{Field("result", &collectionReply::Result)}; }
};
template <>
struct Record<attentionDocument> {
  static constexpr std::string_view Name = "attentionDocument";
  static auto Fields() {
    using D = attentionDocument;
    return std::tuple{Field("origin", &D::Origin), Field("title", &D::Title), Field("why", &D::Why)};
  }
};
template <>
struct Record<attentionNamedDocument> {
  static constexpr std::string_view Name = "attentionNamedDocument";
  static auto Fields() {
    using D = attentionNamedDocument;
    return std::tuple{Field("origin", &D::Origin), Field("title", &D::Title)};
  }
};
template <>
struct Record<attentionLostPassages> {
  static constexpr std::string_view Name = "attentionLostPassages";
  static auto Fields() {
    using L = attentionLostPassages;
    return std::tuple{Field("count", &L::Count), Field("documents", &L::Documents)};
  }
};
template <>
struct Record<attentionAnswer> {
  static constexpr std::string_view Name = "attentionAnswer";
  static auto Fields() {
    using A = attentionAnswer;
    return std::tuple{Field("command", &A::Command),
                      Field("documents", &A::Documents),
                      Field("lost_passages", &A::LostPassages, OmitEmpty),
                      Field("reason", &A::Reason),
                      Field("refuses_library_changes", &A::RefusesLibraryChanges),
                      Field("refuses_teaching", &A::RefusesTeaching),
                      Field("repair_failed", &A::RepairFailed, OmitEmpty),
                      Field("repair_helps", &A::RepairHelps),
                      Field("report", &A::Report)};
  }
};
template <>
struct Record<statusAnswer> {
  static constexpr std::string_view Name = "statusAnswer";
  static auto Fields() {
    using S = statusAnswer;
    return std::tuple{Field("attention", &S::Attention, OmitEmpty),
                      Field("demo_services", &S::DemoServices, OmitEmpty),
                      Field("interrupted_imports", &S::InterruptedImports, OmitEmpty),
                      Field("import_records_set_aside", &S::ImportRecordsSetAside, OmitEmpty),
                      Field("import_rates", &S::ImportRates, OmitEmpty),
                      Field("instance", &S::Instance),
                      Field("jobs_held", &S::JobsHeld, OmitEmpty),
                      Field("jobs_running", &S::JobsRunning),
                      Field("needs_reimport", &S::NeedsReimport, OmitEmpty),
                      Field("needs_reimport_unreadable", &S::NeedsReimportUnreadable, OmitEmpty),
                      Field("ollama", &S::Ollama),
                      Field("qdrant", &S::Qdrant),
                      Field("queued", &S::Queued),
                      Field("restore_notice", &S::RestoreNotice, OmitEmpty),
                      Field("setup", &S::Setup),
                      Field("source_passages", &S::SourcePassages),
                      Field("sources", &S::Sources),
                      Field("status_events", &S::StatusEvents, OmitEmpty),
                      Field("suggested_question", &S::SuggestedQuestion),
                      Field("version", &S::Version)};
  }
};
template <>
struct Record<settingsSaved> {
  static constexpr std::string_view Name = "settingsSaved";
  static auto Fields() {
    return std::tuple{Field("restart_required", &settingsSaved::RestartRequired),
                      Field("saved", &settingsSaved::Saved)};
  }
};
}  // namespace vemo::core::json

namespace vemo::server {

namespace {

using core::json::Value;

// One probe: a 2xx answer whose body (already cut at 1 MiB by the client)
// decodes into T by Go's rules; the first value counts, the rest is not read.
template <class T>
std::optional<T> probe(const httpclient::Client& client, const core::Context& ctx, std::string url,
                       const std::string& apiKey = "") {
  httpclient::Request req;
  req.URL = std::move(url);
  if (!apiKey.empty()) req.Headers.Set("api-key", apiKey);
  auto resp = client.Do(ctx, req);
  if (!resp || resp->StatusCode < 200 || resp->StatusCode > 299) return std::nullopt;
  T out{};
  core::json::Decoder dec(resp->Body);
  if (dec.Decode(out)) return std::nullopt;
  return out;
}

Value down() { return Value::NewMap({{"up", false}}); }

// What the status reports of the library, kept for one generation of one
// manifest: a status after no change reads no record.
struct libraryFigures {
  std::mutex mu;
  std::shared_ptr<const indexer::Manifest> manifest;
  uint64_t generation = 0;
  int64_t sources = 0;
  int64_t passages = 0;
  std::string question;
};

}  // namespace

LibraryActivity libraryActivity(const std::vector<indexer::DocRecord>& records) {
  LibraryActivity a;
  a.Sources = static_cast<int64_t>(records.size());
  for (const auto& r : records) {
    if (r.Chunks > 0) a.Passages += r.Chunks;
    if (r.IndexedAt.IsZero()) continue;
    if (a.First.IsZero() || r.IndexedAt.Before(a.First)) a.First = r.IndexedAt;
    if (a.Last.IsZero() || r.IndexedAt.After(a.Last)) a.Last = r.IndexedAt;
  }
  return a;
}

std::string indexedAtText(const core::Time& t) {
  if (t.IsZero()) return "";
  return t.UTC().Format("2006-01-02T15:04:05Z");
}

core::Error Server::manifestPersistenceError() const {
  if (!Indexer || !Indexer->Manifest) return core::NewError("manifest service is unavailable");
  return Indexer->Manifest->PersistenceError();
}

bool Server::requireHealthyManifest(httpserver::ResponseWriter& w) const {
  core::Error err = manifestPersistenceError();
  if (!err) return true;
  if (!Indexer || !Indexer->Manifest) {
    httpserver::Error(w, "library persistence is unhealthy; no index mutation was attempted: " + err.message(), 503);
    return false;
  }
  // The person reads what is refused and what to do; the store's own
  // error, which names files and markers, goes to the log.
  core::Logf("library change refused; no index mutation was attempted: library persistence is unhealthy: {}",
             err.message());
  httpserver::Error(w, attentionLibraryRefusalFor(currentAttention()), 503);
  return false;
}

namespace {

// The write bound of one status event frame.
constexpr std::chrono::milliseconds statusEventWriteTimeout{2000};

// {"search_index":{"restarts":n,"state":"…"}}: a step the launcher said of
// the search index it watches (state "" before the index first ended). The
// page reads the status again when this differs from what it shows.
std::string statusEventFrame(const SearchIndexRestarts::Snapshot& said) {
  Value step = Value::NewMap({{"restarts", static_cast<int64_t>(said.restarts)}, {"state", said.state}});
  auto js = core::json::Marshal(Value::NewMap({{"search_index", std::move(step)}}));
  return js ? *js : std::string();
}

}  // namespace

void Server::handleStatusEvents(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!SearchIndex) {
    w.WriteHeader(204);
    return;
  }
  // Ends with the request or the server's stop, whichever comes first.
  auto [ctx, cancel] = core::WithCancel(r.Context());
  core::CancelScope scope(cancel);
  core::DoneRegistration stopping = stopCtx.OnDone([cancel = cancel] { cancel(); });
  httpserver::StartEventStream(w);
  uint64_t seen = SearchIndex->Changes();
  // The first frame opens the stream and says the state as it stands, so a
  // page that connects again after a change it missed learns of it; then
  // one frame per step, in the order said.
  if (httpserver::WriteEvent(w, statusEventFrame(SearchIndex->Read()), statusEventWriteTimeout)) return;
  for (;;) {
    std::vector<SearchIndexRestarts::Snapshot> steps = SearchIndex->WaitForSteps(ctx, seen);
    if (ctx.Done()) return;
    for (const SearchIndexRestarts::Snapshot& said : steps) {
      if (httpserver::WriteEvent(w, statusEventFrame(said), statusEventWriteTimeout)) return;
    }
  }
}

httpserver::Handler Server::makeStatusHandler() {
  httpclient::Options o;
  o.Timeout = std::chrono::seconds(2);
  o.MaxResponseBytes = 1 << 20;
  o.ResponseLimit = httpclient::LimitMode::Truncate;
  auto client = std::make_shared<httpclient::Client>(o);
  auto figures = std::make_shared<libraryFigures>();
  return [this, client, figures](httpserver::ResponseWriter& w, httpserver::Request& r) {
    statusAnswer a;
    a.Ollama = down();
    if (auto ps = probe<psReply>(*client, r.Context(), Cfg.OllamaURL + "/api/ps"); ps && ps->Models) {
      Value::Array models;
      for (const auto& m : *ps->Models) {
        models.push_back(Value::NewMap({{"name", m.Name}, {"size_gb", static_cast<double>(m.Size) / 1e9}}));
      }
      a.Ollama = Value::NewMap({{"models", Value::NewArray(std::move(models))}, {"up", true}});
    }
    a.Qdrant = down();
    if (auto info = probe<collectionReply>(*client, r.Context(), Cfg.QdrantURL + "/collections/" + Cfg.Collection,
                                           QdrantAPIKey);
        info && info->Result) {
      a.Qdrant = Value::NewMap({{"points", info->Result->PointsCount}, {"up", true}});
    }
    // What the launcher did about the search index it started, once it
    // ended: the page says it and, when the restarts are spent, offers
    // Restart VE MO. "own": VE MO started this index and starts it again
    // when it ends or stays silent, so the page can say what brings it back
    // (one it did not start is restarted where it runs).
    if (SearchIndex) {
      a.StatusEvents = true;
      a.Qdrant.Set("own", true);
      if (const SearchIndexRestarts::Snapshot said = SearchIndex->Read(); !said.state.empty()) {
        a.Qdrant.Set("restart", Value::NewMap({{"state", said.state},
                                                   {"restarts", static_cast<int64_t>(said.restarts)},
                                                   {"limit", static_cast<int64_t>(said.limit)},
                                                   {"message", said.message}}));
      }
    }
    a.JobsRunning = runningJobCount();
    a.JobsHeld = heldJobCount();
    // The library's figures change only with the manifest, which keeps its
    // totals and most-read order as it changes: read once per generation,
    // without copying, sorting or walking the library.
    if (Indexer && Indexer->Manifest) {
      std::shared_ptr<const indexer::Manifest> manifest = Indexer->Manifest;
      std::lock_guard lock(figures->mu);
      if (figures->manifest != manifest || figures->generation != manifest->Generation()) {
        const indexer::Manifest::Totals totals = manifest->Summary();
        figures->generation = totals.Generation;
        figures->sources = totals.Documents;
        figures->passages = totals.Passages;
        figures->question = suggestedFirstQuestion ? suggestedFirstQuestion(*manifest) : "";
        figures->manifest = std::move(manifest);
      }
      a.Sources = figures->sources;
      a.SourcePassages = figures->passages;
      a.SuggestedQuestion = figures->question;
    }
    a.Queued = indexer::CountEnrich(Cfg.DataDir) + indexer::CountCuriosity(Cfg.DataDir);
    a.Setup = FirstRunSetup::Snapshot(FirstRun.get());
    a.Version = Version;
    a.Instance = Instance;
    a.DemoServices = DemoServices;
    const std::vector<indexer::RecoveryEntry> listed = NeedsReimport(Cfg.DataDir);
    if (std::optional<LibraryAttention> att = currentAttention()) {
      attentionAnswer& out = a.Attention.emplace();
      out.Command = std::string(repairLibraryCommand);
      out.Reason = att->reason;
      out.Report = att->reportPath;
      for (const LibraryAttention::Document& d : att->documents) out.Documents.push_back({d.title, d.origin, d.why});
      // The listed documents whose files still read are named too: they
      // wait for no one, yet until they are imported again answers miss
      // them (the documents that need the person are named above).
      for (const indexer::RecoveryEntry& e : listed) {
        if (!e.Readable) continue;
        attentionLostPassages& lost = out.LostPassages ? *out.LostPassages : out.LostPassages.emplace();
        if (lost.Documents.size() < kAttentionNamedDocuments) {
          lost.Documents.push_back({e.Title, e.DisplayOrigin.empty() ? e.Origin : e.DisplayOrigin});
        }
        ++lost.Count;
      }
      out.RefusesLibraryChanges = static_cast<bool>(manifestPersistenceError());
      out.RefusesTeaching = teachingNeedsRepair(*this);
      out.RepairFailed = repairFailedSentence(att->repairFailed);
      out.RepairHelps = att->repairHelps;
    }
    {
      std::lock_guard lock(mu);
      a.RestoreNotice = RestoreNotice;
    }
    a.InterruptedImports = static_cast<int64_t>(library::interruptedImports(*this).size());
    a.ImportRecordsSetAside = library::importRecordsSetAside(*this);
    a.ImportRates = library::importRates(Cfg.DataDir);
    a.NeedsReimport = static_cast<int64_t>(listed.size());
    a.NeedsReimportUnreadable =
        std::count_if(listed.begin(), listed.end(), [](const indexer::RecoveryEntry& e) { return !e.Readable; });
    writeJSON(w, a);
  };
}

void Server::handleGetSettings(httpserver::ResponseWriter& w, httpserver::Request&) {
  config::Config disk;
  {
    std::lock_guard lock(mu);
    disk = DiskCfg;
  }
  writeJSON(w, disk);
}

bool Server::saveDiskCfgLocked(httpserver::ResponseWriter& w, const config::Config& next) {
  if (CfgPath.empty()) {
    httpserver::Error(w, "config path unknown", 500);
    return false;
  }
  if (core::Error err = config::Save(CfgPath, next)) {
    httpserver::Error(w, err.message(), 500);
    return false;
  }
  std::lock_guard lock(mu);
  DiskCfg = next;
  return true;
}

void Server::handlePutSettings(httpserver::ResponseWriter& w, httpserver::Request& r) {
  config::Config next{};
  if (core::Error err = readJSON(r, next, /*disallowUnknownFields=*/true)) {
    httpserver::Error(w, "invalid settings: " + err.message(), 400);
    return;
  }
  if (core::Error err = config::Validate(next)) {
    httpserver::Error(w, "invalid settings: " + err.message(), 400);
    return;
  }
  // One save at a time, from reading the saved configuration to storing the
  // new one, so that the file and DiskCfg always agree.
  std::lock_guard save(configSaveMu);
  config::Config disk;
  {
    std::lock_guard lock(mu);
    disk = DiskCfg;
  }
  if (next.EmbedModel != disk.EmbedModel || next.Collection != disk.Collection || next.VectorDim != disk.VectorDim) {
    core::Result<int64_t> count = Store ? Store->Count() : std::unexpected(core::NewError("no vector store client"));
    if (!count) {
      httpserver::Error(w,
                        "Can't verify the base is empty (Qdrant unreachable) — start Qdrant first, then change the "
                        "embedding contract.",
                        503);
      return;
    }
    if (*count > 0) {
      httpserver::Error(w,
                        "Changing the embedding contract (embed model, vector size or collection) while the base "
                        "holds data would break every stored vector. Clear all documents first, then change it.",
                        409);
      return;
    }
  }
  if (settingsSavePause) settingsSavePause();
  if (!saveDiskCfgLocked(w, next)) return;
  writeJSON(w, settingsSaved{});
}

}  // namespace vemo::server
