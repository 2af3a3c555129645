// Local model management: the model-name rules, Ollama's model lists, the
// load and unload calls, the delete guard, the install stream, and the
// routes under /api/models with GET /api/ollama/models.
#include "internal/server/models.h"

#include <algorithm>
#include <cstdio>

#include "internal/core/json_value.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/httpclient/lines.h"
#include "internal/httpclient/no_answer.h"
#include "internal/httpserver/router.h"
#include "internal/platform/arch.h"
#include "internal/platform/folders.h"
#include "internal/server/server.h"
#include "internal/setup/setup.h"

namespace vemo::server {

namespace {

using core::json::Value;

struct modelListReply {
  // Optional, to tell two answers apart: {"models":[]} is a list that happens to be empty, while
  // an object without the list counts as no answer at all.
  std::optional<std::vector<ollamaModelMetadata>> Models;
};

// Body of the install, load, unload and delete requests. The member must be called Name, because
// readModelName reads it from whichever type it is given.
struct nameBody {
  std::string Name;
};

// Has a Name as well, so readModelName checks this body in the same way; the role is checked later
// by handleModelRole.
struct roleBody {
  std::string Name;
  std::string Role;
};

// One line of the install stream. A Total of 0 marks a stage without a size, and a non-empty Error
// ends the install.
struct pullLine {
  std::string Status;
  int64_t Total = 0;
  int64_t Completed = 0;
  std::string Error;
};

}  // namespace
}  // namespace vemo::server

namespace vemo::core::json {
using namespace vemo::server;
// The specializations must stand in this namespace, and the using directive above lets them name
// the types of the server namespace without a prefix.
template <>
struct Record<modelListReply> {
  static constexpr std::string_view Name = "modelListReply";
  static auto Fields() { return std::tuple{Field("models", &modelListReply::Models)}; }
};
template <>
struct Record<nameBody> {
  static constexpr std::string_view Name = "nameBody";
  static auto Fields() { return std::tuple{Field("name", &nameBody::Name)}; }
};
template <>
struct Record<roleBody> {
  static constexpr std::string_view Name = "roleBody";
  static auto Fields() { return std::tuple{Field("name", &roleBody::Name), Field("role", &roleBody::Role)}; }
};
template <>
struct Record<pullLine> {
  static constexpr std::string_view Name = "pullLine";
  static auto Fields() {
    return std::tuple{Field("status", &pullLine::Status), Field("total", &pullLine::Total),
                      Field("completed", &pullLine::Completed), Field("error", &pullLine::Error)};
  }
};
}  // namespace vemo::core::json

namespace vemo::server {

namespace {

const char* const kOllamaMissing =
    "VE MO cannot find Ollama on this computer. Ollama is the local AI runtime VE MO uses to read your documents and "
    "write answers on this computer. Start it, then try again.";

// 1,048,576 bytes. A longer list is cut there, and a list cut in the middle of its JSON does not
// decode, so it counts as not answered.
constexpr uint64_t kModelListBytes = 1 << 20;
// Load, unload and delete answers are cut at this size, not refused for it, since only their
// status and an error text matter.
constexpr uint64_t kResidencyAnswerBytes = 4096;

std::string buildArch() { return std::string(platform::GOARCH()); }

// Decimal gigabytes: 4,700,000,000 bytes give 4.7, not the 4.38 that binary units would give.
double gigabytes(int64_t bytes) { return static_cast<double>(bytes) / 1e9; }

// Equality of two model names after trimming and dropping one ":latest".
bool sameModelName(std::string_view a, std::string_view b) {
  // Two blank names are equal here, unlike in sameModel, where a blank name matches nothing.
  return setup::NormalizeModelName(a) == setup::NormalizeModelName(b);
}

// The pointer leads into the list passed in, so the list must outlive it and must not change
// meanwhile. The first match wins; null means none, which is also the result for a blank name.
const ollamaModelMetadata* findSame(const std::vector<ollamaModelMetadata>& list, std::string_view name) {
  for (const auto& m : list) {
    if (sameModel(m.Name, name)) return &m;
  }
  return nullptr;
}

// Decodes the request's JSON object into dest; false (with 400 "model name
// required") when it does not decode or the trimmed name is blank.
template <class T>
bool readModelName(httpserver::ResponseWriter& w, httpserver::Request& r, T& dest) {
  if (readJSON(r, dest) || core::TrimSpace(dest.Name).empty()) {
    httpserver::Error(w, "model name required", 400);
    return false;
  }
  // From here on handlers work with the trimmed name: " abc:7b " becomes "abc:7b". The new string
  // is complete before the assignment, so the view into the old value is not read too late.
  dest.Name = std::string(core::TrimSpace(dest.Name));
  return true;
}

std::string notOnComputer(std::string_view name) {
  return core::Quote(name) +
         " is not on this computer. Get it first — that starts a download from the Ollama model library over your "
         "internet connection.";
}

Value usesValue(const std::optional<std::vector<std::string>>& uses) {
  // An unset optional becomes a default Value and not an empty array, so "no use" stays distinct
  // in the reply.
  if (!uses) return Value();
  Value::Array a;
  for (const auto& u : *uses) a.emplace_back(u);
  return Value::NewArray(std::move(a));
}

}  // namespace

hardwareInfo currentHardware() {
  // The processors available when the program started.
  static const int64_t cores = platform::NumCPU();
  hardwareInfo h;
  h.CPUCores = cores;
  h.RAMGB = 0;
  h.Arch = buildArch();
  h.OS = "linux";
  return h;
}

bool sameModel(std::string_view a, std::string_view b) {
  std::string na = setup::NormalizeModelName(a);
  // Without this test a blank name would match a setting that is not filled in, and a model role
  // left empty would seem to be taken.
  if (na.empty()) return false;
  return na == setup::NormalizeModelName(b);
}

// Gives one role, and the order decides: a model set for both search and writing is "search". A
// blank setting matches nothing, so an empty helper setting gives no model the role "helper".
std::string modelRole(std::string_view name, std::string_view embed, std::string_view gen, std::string_view plumbing) {
  if (sameModel(name, embed)) return "search";
  if (sameModel(name, gen)) return "writer";
  if (sameModel(name, plumbing)) return "helper";
  return "none";
}

// Unlike modelRole, this collects each use that applies, in a fixed order, and returns nullopt
// when there is none.
std::optional<std::vector<std::string>> configuredModelUses(std::string_view name, std::string_view embedModel,
                                                            std::string_view genModel, std::string_view plumbingModel) {
  std::vector<std::string> uses;
  if (sameModelName(name, embedModel)) uses.emplace_back("library search");
  if (sameModelName(name, genModel)) uses.emplace_back("answer writing");
  // Without a model of its own, the routine checks fall to the writer. With writer "abc" and a
  // blank helper, "abc" gets "answer writing" and "routine checks", while modelRole calls it just
  // "writer".
  std::string_view checks = core::TrimSpace(plumbingModel).empty() ? genModel : plumbingModel;
  if (sameModelName(name, checks)) uses.emplace_back("routine checks");
  if (uses.empty()) return std::nullopt;
  return uses;
}

// Either sign is enough: the capability "embedding" or the family "bert". The family is the
// fallback when the capabilities do not say so. The answer also picks the endpoint in
// modelResidencyCall.
bool modelIsEmbedding(const ollamaModelMetadata& m) {
  for (const auto& c : m.Capabilities) {
    if (core::EqualFold(c, "embedding")) return true;
  }
  return core::EqualFold(m.Details.Family, "bert");
}

bool modelHeldInMemory(const ollamaModelMetadata& m, const core::Time& now) {
  auto t = core::ParseRFC3339(core::TrimSpace(m.ExpiresAt));
  // A missing or unreadable expiry counts as held: being in the list of running models is taken as
  // enough. With a readable one, an expiry equal to now is already over.
  if (!t) return true;
  return t->After(now);
}

core::Result<residencyCall> modelResidencyCall(const ollamaModelMetadata& m, std::string_view keepAlive) {
  residencyCall call;
  Value body;
  // An embedding model is addressed through the embed endpoint with an empty input, any other
  // through generate without a prompt. Neither asks for real work; the keep_alive value is what
  // loads the model or lets it go.
  if (modelIsEmbedding(m)) {
    call.Path = "/api/embed";
    body = Value::NewMap({{"model", m.Name}, {"input", ""}, {"keep_alive", keepAlive}});
  } else {
    call.Path = "/api/generate";
    // Turning streaming off makes Ollama answer with a single JSON object, which suits a caller
    // that reads the reply as a whole.
    body = Value::NewMap({{"model", m.Name}, {"keep_alive", keepAlive}, {"stream", false}});
  }
  auto encoded = core::json::Marshal(body);
  if (!encoded) return std::unexpected(encoded.error());
  call.Body = std::move(*encoded);
  return call;
}

ollamaModelList readOllamaModelMetadata(const core::Result<httpclient::Response>& resp) {
  // The failure test must come first, because a failed result has no response to look into.
  // Statuses outside 200 to 299 count as no answer.
  if (!resp || resp->StatusCode < 200 || resp->StatusCode > 299) return {};
  std::string_view body = resp->Body;
  if (body.size() > kModelListBytes) body = body.substr(0, kModelListBytes);
  modelListReply reply;
  core::json::Decoder dec(body);
  // Answered becomes true only for a decoded object that has the list, so callers can trust an
  // empty list to mean that there are no models.
  if (dec.Decode(reply) || !reply.Models) return {};
  return {std::move(*reply.Models), true};
}

ollamaModelList ollamaMetadata(const httpclient::Client& client, std::string_view ollamaURL, std::string_view path) {
  httpclient::Request req;
  req.URL = std::string(ollamaURL) + std::string(path);
  // Runs on the background context: a page that goes away does not cancel it, and only the
  // client's own limits bound the wait.
  return readOllamaModelMetadata(client.Do(core::Context::Background(), req));
}

// The name is expected already trimmed, as readModelName leaves it. The guards are tried in order,
// so a model that serves both search and writing is refused with the search text.
std::optional<std::string> modelDeleteGuard(std::string_view name, const config::Config& running) {
  struct Guard {
    const std::string* setting;
    const char* text;
  };
  const Guard guards[] = {
      {&running.EmbedModel,
       " is your library-search model. Removing it would break search for everything already imported. If you truly "
       "want to change it, expect to re-index your whole library first"},
      {&running.GenModel,
       " is your current answer-writing model. Pick a different writer in Settings, save, restart, and then remove "
       "this one"},
      {&running.PlumbingModel, " is your routine-check model. Clear or change that setting first, then remove it"},
  };
  for (const auto& g : guards) {
    std::string setting = setup::NormalizeModelName(*g.setting);
    // A setting that is not filled in protects nothing, so it is skipped.
    if (setting.empty()) continue;
    // The setting is normalized, the name is tried as given and without ":latest". With the
    // setting "abc:latest", reduced to "abc", both "abc" and "abc:latest" are refused, while
    // "abc:7b" may go.
    if (name == setting || core::TrimSuffix(name, ":latest") == setting) return core::Quote(name) + g.text;
  }
  return std::nullopt;
}

std::string modelLibraryNoAnswer() {
  // Ollama's own bound, not known here.
  return httpclient::DidNotAnswerWithin("The Ollama model library", {}) +
         ". Check the internet connection and try again; the download picks up where it stopped.";
}

// Reads the install stream line by line. The two callbacks note in locals why the stream ended,
// and after StreamLines returns those notes are turned into the error or the final success
// message.
core::Error pullModel(const core::Context& ctx, const httpclient::Client& client, std::string_view ollamaURL,
                      std::string_view name, const pullLog& logf, const pullProgress& progress) {
  // Missing callbacks are replaced by ones that do nothing, so the code below can call both
  // without testing them.
  const pullLog log = logf ? logf : [](std::string_view) {};
  const pullProgress report = progress ? progress : [](std::string_view, int64_t, int64_t) {};
  report("Contacting the model library", 0, 0);

  auto body = core::json::Marshal(Value::NewMap({{"model", std::string(name)}, {"stream", true}}));
  if (!body) return body.error();
  httpclient::Request req;
  req.Method = "POST";
  req.URL = std::string(ollamaURL) + "/api/pull";
  req.Headers.Set("Content-Type", "application/json");
  req.Body = std::move(*body);

  // What ended the stream, kept apart from how the client reports it.
  bool answered = false;
  int refusedStatus = 0;
  core::Error failed;
  // Starts at -1 so that 0% is logged as well; starting at 0 would make it look as if it had been
  // logged.
  int64_t lastLogged = -1;
  auto onResponse = [&](const httpclient::Response& resp) -> core::Error {
    answered = true;
    // Returning an error stops the stream. The status is stored first, because the final message
    // names it.
    if (resp.StatusCode >= 300) {
      refusedStatus = resp.StatusCode;
      return core::NewError("install refused");
    }
    return {};
  };
  auto onLine = [&](std::string_view line) -> core::Error {
    pullLine msg;
    if (core::json::Unmarshal(line, msg)) return {};  // not a progress line
    // An error can arrive inside a stream that began with a good status, so each line is checked
    // for it.
    if (!msg.Error.empty()) {
      failed = core::Errorf("install failed: {}", msg.Error);
      // When the text says that the library did not answer in time, the person's sentence goes in
      // front and the original error is kept as its cause.
      if (httpclient::NoAnswerInTimeText(msg.Error)) failed = core::Wrap(modelLibraryNoAnswer(), {failed});
      return failed;
    }
    // Also guards the division below. Whole numbers round down: 1,234,000,000 of 4,000,000,000
    // bytes is 30%, shown as "30% of 4.0 GB".
    if (msg.Total > 0) {
      int64_t percent = msg.Completed * 100 / msg.Total;
      std::string stage =
          fmt::format("{} — {}% of {:.1f} GB", msg.Status, percent, static_cast<double>(msg.Total) / 1e9);
      // The counts are in units of 1,048,576 bytes, unlike the decimal GB in the text: the same
      // example reports 1176 of 3814.
      report(stage, msg.Completed / 1048576, msg.Total / 1048576);
      // Progress is reported for each sized line, but the log takes only steps of five, once each:
      // many lines at 35% leave one entry, and 36% leaves none.
      if (percent % 5 == 0 && percent != lastLogged) {
        log(stage);
        lastLogged = percent;
      }
    } else if (!msg.Status.empty()) {
      report(msg.Status, 0, 0);
      log(msg.Status);
    }
    return {};
  };
  auto resp = httpclient::StreamLines(client, ctx, req, onResponse, onLine, maxPullLineBytes);
  // Asked before the general result, because a refusal also comes back as a failed result and
  // would lose its status there.
  if (refusedStatus != 0) {
    return core::Errorf("install refused (status {}) — check the model name", refusedStatus);
  }
  // For the same reason the error found in a line comes before whatever the client made of it.
  if (failed) return failed;
  if (!resp) {
    // Tells a server that was never reached from a stream that broke after the status had come;
    // only the first is said not to have answered.
    if (!answered) return core::Errorf("local AI did not answer: {}", resp.error());
    return resp.error();
  }
  report("Installed", 0, 0);
  log("Model " + std::string(name) + " is installed and ready.");
  return {};
}

// --- routes ---

namespace {

// The answer of a model request Ollama did not answer: in words with the
// request's bound when that bound passed, else with the client's cause.
std::string localAINoAnswer(const core::Error& err, std::chrono::milliseconds within) {
  return httpclient::SayNoAnswer(core::Errorf("local AI did not answer: {}", err), "The model server (Ollama)", within)
      .message();
}

}  // namespace

std::string Server::catalogCachePath() const { return Cfg.DataDir + "/" + std::string(catalogCacheName); }

std::vector<CatalogModel> Server::currentCatalog() const { return cachedCatalog(catalogCachePath(), catalogFileOps); }

void Server::registerModelRoutes(httpserver::Router& mux, std::shared_ptr<httpclient::Client> statusHTTP) {
  // A route that cannot be registered is printed to stderr and the others are still added, so one
  // bad pattern does not stop the server from starting.
  auto add = [&](std::string_view pattern, httpserver::Handler h) {
    if (core::Error err = mux.Handle(pattern, std::move(h))) {
      std::fprintf(stderr, "VE MO route %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(),
                   err.message().c_str());
    }
  };
  // The handlers that ask for model lists hold the shared client by value, which keeps it alive as
  // long as the routes.
  add("GET /api/models", [this, statusHTTP](auto& w, auto& r) { handleModels(w, r, *statusHTTP); });
  add("POST /api/models/refresh-catalog", [this](auto& w, auto& r) { handleRefreshCatalog(w, r); });
  add("POST /api/models/pull", [this](auto& w, auto& r) { handleModelPull(w, r); });
  // Load and unload are one handler with different keep_alive values: "10m" keeps the model for
  // ten minutes after use, "0" drops it at once.
  add("POST /api/models/load", [this, statusHTTP](auto& w, auto& r) { setModelResidency(w, r, *statusHTTP, "10m"); });
  add("POST /api/models/unload", [this, statusHTTP](auto& w, auto& r) { setModelResidency(w, r, *statusHTTP, "0"); });
  add("POST /api/models/role", [this, statusHTTP](auto& w, auto& r) { handleModelRole(w, r, *statusHTTP); });
  add("POST /api/models/delete", [this](auto& w, auto& r) { handleModelDelete(w, r); });
}

void Server::handleOllamaModels(httpserver::ResponseWriter& w, httpserver::Request&,
                                const httpclient::Client& statusHTTP) {
  ollamaModelList tags = ollamaMetadata(statusHTTP, Cfg.OllamaURL, "/api/tags");
  Value::Array models;
  if (tags.Answered) {
    for (const auto& m : tags.Models) {
      models.push_back(Value::NewMap({{"name", m.Name}, {"size_gb", gigabytes(m.Size)}}));
    }
  }
  // When Ollama does not answer, this is still a normal reply: up is false and models is an empty
  // array.
  writeJSON(w, Value::NewMap({{"up", tags.Answered}, {"models", Value::NewArray(std::move(models))}}));
}

void Server::handleModels(httpserver::ResponseWriter& w, httpserver::Request&, const httpclient::Client& statusHTTP) {
  ollamaModelList tags = ollamaMetadata(statusHTTP, Cfg.OllamaURL, "/api/tags");
  // The two lists fail independently. If only this one is missing, the models are still listed,
  // each as not loaded, and loaded_known false tells the page that this was not established.
  ollamaModelList ps = ollamaMetadata(statusHTTP, Cfg.OllamaURL, "/api/ps");
  hardwareInfo hw = currentHardware();
  config::Config disk;
  {
    // Held just for the copy, so the rows below are built from one consistent state without
    // blocking others.
    std::lock_guard lock(mu);
    disk = DiskCfg;
  }
  const core::Time now = core::Now();
  Value::Array installed;
  // Room for the installed models plus the three configured names that may have to be added as
  // missing.
  installed.reserve(tags.Models.size() + 3);
  std::vector<std::string> names;
  names.reserve(tags.Models.size());
  for (const auto& m : tags.Models) {
    names.push_back(m.Name);
    bool loaded = false;
    double memoryGB = 0;
    std::string expiresAt;
    // Both conditions count: the model must be in the running list and its time must not be over.
    // The memory figure comes from that list, not from the size on disk.
    if (const ollamaModelMetadata* held = findSame(ps.Models, m.Name); held && modelHeldInMemory(*held, now)) {
      loaded = true;
      memoryGB = gigabytes(held->Size);
      expiresAt = held->ExpiresAt;
    }
    // The use comes from the running configuration, the role from the saved one. After a role
    // change without a restart the two differ on purpose: the new role shows while the old use is
    // still active.
    installed.push_back(Value::NewMap({
        {"name", m.Name},
        {"size_gb", gigabytes(m.Size)},
        {"installed", true},
        {"in_use", usesValue(configuredModelUses(m.Name, Cfg.EmbedModel, Cfg.GenModel, Cfg.PlumbingModel))},
        {"role", modelRole(m.Name, disk.EmbedModel, disk.GenModel, disk.PlumbingModel)},
        {"parameters", m.Details.ParameterSize},
        {"family", m.Details.Family},
        {"embedding", modelIsEmbedding(m)},
        {"loaded", loaded},
        {"memory_gb", memoryGB},
        {"expires_at", expiresAt},
    }));
  }
  // Only a real answer can show that a model is missing. Without this test each configured model
  // would be listed as not installed whenever Ollama is down.
  if (tags.Answered) {
    // The views point into the strings of the local copy, which stays unchanged to the end of the
    // function.
    std::vector<std::string_view> taken;
    for (const std::string* setting : {&disk.EmbedModel, &disk.GenModel, &disk.PlumbingModel}) {
      std::string_view name = core::TrimSpace(*setting);
      // One model set for several roles gets a single row. Blank settings get none.
      if (name.empty() || std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
      taken.push_back(name);
      if (findSame(tags.Models, name)) continue;
      installed.push_back(Value::NewMap({
          {"name", name},
          {"size_gb", 0.0},
          {"installed", false},
          {"in_use", usesValue(configuredModelUses(name, Cfg.EmbedModel, Cfg.GenModel, Cfg.PlumbingModel))},
          {"role", modelRole(name, disk.EmbedModel, disk.GenModel, disk.PlumbingModel)},
          {"loaded", false},
          {"memory_gb", 0.0},
          {"expires_at", ""},
      }));
    }
  }
  std::vector<CatalogModel> shelf = currentCatalog();
  // Saved and active settings go out side by side, so the page can see that a saved change still
  // waits for a restart.
  writeJSON(w,
            Value::NewMap({
                {"up", tags.Answered},
                {"installed", Value::NewArray(std::move(installed))},
                {"catalog", catalogRows(shelf, names)},
                {"hardware",
                 Value::NewMap({{"cpu_cores", hw.CPUCores}, {"ram_gb", hw.RAMGB}, {"arch", hw.Arch}, {"os", hw.OS}})},
                {"loaded_known", ps.Answered},
                {"catalog_refresh_enabled", !core::TrimSpace(Cfg.ModelCatalogURL).empty()},
                {"saved_config", Value::NewMap({{"embed_model", disk.EmbedModel},
                                                {"gen_model", disk.GenModel},
                                                {"plumbing_model", disk.PlumbingModel}})},
                {"active_config", Value::NewMap({{"embed_model", Cfg.EmbedModel},
                                                 {"gen_model", Cfg.GenModel},
                                                 {"plumbing_model", Cfg.PlumbingModel},
                                                 {"import_mode", Cfg.ImportMode},
                                                 {"import_pace_factor", Cfg.ImportPaceFactor},
                                                 {"embed_threads", Cfg.EmbedThreads},
                                                 {"gen_threads", Cfg.GenThreads},
                                                 {"gen_ctx", Cfg.GenCtx}})},
            }));
}

void Server::handleRefreshCatalog(httpserver::ResponseWriter& w, httpserver::Request& r) {
  CatalogRefreshOptions o;
  o.Timeout = catalogTimeout;
  o.Ops = persist::withOSDefaults(catalogFileOps);
  CatalogRefresh res = refreshCatalog(r.Context(), Cfg.ModelCatalogURL, catalogCachePath(), o);
  // The refresh brings its own status and text for a failure, and both are passed on unchanged.
  if (res.Status != 200) {
    httpserver::Error(w, res.Text, res.Status);
    return;
  }
  writeJSON(w, Value::NewMap({{"new_entries", res.NewEntries}, {"shelf_size", res.ShelfSize}}));
}

void Server::handleModelPull(httpserver::ResponseWriter& w, httpserver::Request& r) {
  nameBody body;
  if (!readModelName(w, r, body)) return;
  std::string jobName = "Install model " + body.Name;
  // The job name holds the model name, so it identifies the install. A second request for "abc"
  // while the first runs gets the first job's id and starts nothing.
  if (auto running = runningJobByName(jobName)) {
    writeJSON(w, Value::NewMap({{"job_id", jobSnapshot(*running).ID}, {"already_running", true}}));
    return;
  }
  // The install has no client time-out: it ends when the job is cancelled,
  // when Ollama closes the stream, or on a failure. It changes no library
  // document and keeps no result record.
  auto job = startJobWithResultModeOnRejectProgressAdmission(
      std::move(jobName), /*libraryMutation=*/false, /*reject=*/nullptr, /*admissionHeld=*/false,
      [this, name = body.Name](const core::Context& ctx, const jobLog& log, const jobProgress& progress) {
        httpclient::Client client;
        return JobOutcome{std::nullopt, pullModel(ctx, client, Cfg.OllamaURL, name, log, progress)};
      });
  // Sent while the install is still running: the id says that it started, and success or failure
  // has to be read from the job.
  writeJSON(w, Value::NewMap({{"job_id", jobSnapshot(*job).ID}}));
}

void Server::setModelResidency(httpserver::ResponseWriter& w, httpserver::Request& r,
                               const httpclient::Client& statusHTTP, std::string_view keepAlive) {
  nameBody body;
  if (!readModelName(w, r, body)) return;
  ollamaModelList tags = ollamaMetadata(statusHTTP, Cfg.OllamaURL, "/api/tags");
  if (!tags.Answered) {
    httpserver::Error(w, kOllamaMissing, 502);
    return;
  }
  // Points into tags, which therefore has to live until the reply is built. The name sent on is
  // the one Ollama lists, so "abc" typed for "abc:latest" still reaches the right model.
  const ollamaModelMetadata* model = findSame(tags.Models, body.Name);
  if (!model) {
    httpserver::Error(w, notOnComputer(body.Name), 404);
    return;
  }
  auto call = modelResidencyCall(*model, keepAlive);
  if (!call) {
    httpserver::Error(w, call.error().message(), 500);
    return;
  }
  httpclient::Options o;
  o.Timeout = residencyTimeout;
  o.MaxResponseBytes = kResidencyAnswerBytes;
  // A long answer is cut and not treated as a failure; its text is needed only when the status is
  // a refusal.
  o.ResponseLimit = httpclient::LimitMode::Truncate;
  httpclient::Client client(o);
  httpclient::Request req;
  req.Method = "POST";
  req.URL = Cfg.OllamaURL + call->Path;
  req.Headers.Set("Content-Type", "application/json");
  req.Body = std::move(call->Body);
  // Bound to the page's request, so cancelling that request also ends this call, unlike the
  // deletion below.
  auto resp = client.Do(r.Context(), req);
  if (!resp) {
    httpserver::Error(w, localAINoAnswer(resp.error(), residencyTimeout), 502);
    return;
  }
  if (resp->StatusCode >= 300) {
    // Ollama's own words are passed on when there are some; a blank body falls back to the status
    // number.
    std::string_view said = core::TrimSpace(resp->Body);
    std::string text =
        said.empty() ? "Ollama answered with status " + std::to_string(resp->StatusCode) : std::string(said);
    httpserver::Error(w, "the local AI refused: " + text, 502);
    return;
  }
  // Starts from "not loaded", which is also the answer when the running list cannot be read or
  // does not hold the model.
  Value::Members answer = {{"name", model->Name}, {"loaded", false}, {"memory_gb", 0.0}, {"expires_at", ""}};
  // The state is asked for again and not assumed from the request. Only if this answers does the
  // reply carry "reported".
  ollamaModelList ps = ollamaMetadata(statusHTTP, Cfg.OllamaURL, "/api/ps");
  if (ps.Answered) {
    answer.push_back({"reported", true});
    if (const ollamaModelMetadata* held = findSame(ps.Models, model->Name);
        held && modelHeldInMemory(*held, core::Now())) {
      // These repeat keys of the defaults above, so they must be added after them: the later entry
      // is the one meant to count.
      answer.push_back({"loaded", true});
      answer.push_back({"memory_gb", gigabytes(held->Size)});
      answer.push_back({"expires_at", held->ExpiresAt});
    }
  }
  writeJSON(w, Value::NewMap(std::move(answer)));
}

void Server::handleModelRole(httpserver::ResponseWriter& w, httpserver::Request& r,
                             const httpclient::Client& statusHTTP) {
  roleBody body;
  if (!readModelName(w, r, body)) return;
  const std::string& name = body.Name;
  // Makes " Writer " and "writer" the same role.
  const std::string role = core::ToLower(core::TrimSpace(body.Role));

  // The installed check asks Ollama before any lock is taken; its answer is
  // used only where the order of the checks below reaches it.
  std::optional<ollamaModelList> tags;
  // Filled for just the two roles that need an installed model. The branch below that reads it
  // tests the same two words, so the optional is set there.
  if (role == "helper" || role == "writer") tags = ollamaMetadata(statusHTTP, Cfg.OllamaURL, "/api/tags");

  // One save at a time, from copying the saved configuration to storing the
  // changed copy, shared with the settings route: neither can lose the
  // other's change, and config.json and DiskCfg always agree.
  std::lock_guard save(configSaveMu);
  config::Config next;
  {
    // Taken inside the save lock and held only for the copy. Other code that needs both locks has
    // to keep this order, or the two could wait for each other.
    std::lock_guard lock(mu);
    next = DiskCfg;
  }
  // Captures the changed copy by reference, so it reports the values at the moment it is called. A
  // restart is asked for exactly when something was saved.
  auto answer = [&](bool saved) {
    writeJSON(w, Value::NewMap({{"saved", saved},
                                {"restart_required", saved},
                                {"gen_model", next.GenModel},
                                {"plumbing_model", next.PlumbingModel}}));
  };
  if (role == "search") {
    httpserver::Error(w,
                      "The library-search role is part of the search contract and is not chosen here. Changing it "
                      "means re-indexing your whole library, which is done in Local setup → Advanced.",
                      409);
    return;
  }
  // Compares with the saved setting, not the running one, so a search model that was just saved is
  // protected before the restart.
  if (sameModel(name, next.EmbedModel)) {
    httpserver::Error(w,
                      core::Quote(name) +
                          " is your library-search model. Giving it another role would leave your imported library "
                          "without the model that indexed it.",
                      409);
    return;
  }
  if (role == "none") {
    if (sameModel(name, next.GenModel)) {
      httpserver::Error(w,
                        "VE MO needs one answer-writing model. Give that role to another installed model instead — "
                        "this one is released in the same step.",
                        409);
      return;
    }
    // The model has no helper role to give up, so nothing is written and the reply says saved
    // false.
    if (!sameModel(name, next.PlumbingModel)) {
      answer(false);
      return;
    }
    // An empty helper setting is valid: the routine checks then fall to the writer, as
    // configuredModelUses shows.
    next.PlumbingModel.clear();
  } else if (role == "helper" || role == "writer") {
    // The checks run in order: no answer is 502, a model that is not installed is 404. A role is
    // not saved for a model that could not be confirmed.
    if (!tags->Answered) {
      httpserver::Error(w, kOllamaMissing, 502);
      return;
    }
    if (!findSame(tags->Models, name)) {
      httpserver::Error(w, notOnComputer(name), 404);
      return;
    }
    (role == "helper" ? next.PlumbingModel : next.GenModel) = name;
  } else {
    httpserver::Error(w, "role must be writer, helper or none", 400);
    return;
  }
  // Checked on the copy, so a refused combination changes neither the file nor the configuration
  // in memory.
  if (core::Error err = config::Validate(next)) {
    httpserver::Error(w, "these settings were refused: " + err.message(), 400);
    return;
  }
  // Needs configSaveMu, which is still held here. On false the handler just returns, so the call
  // has to write the error reply itself.
  if (!saveDiskCfgLocked(w, next)) return;
  answer(true);
}

void Server::handleModelDelete(httpserver::ResponseWriter& w, httpserver::Request& r) {
  nameBody body;
  if (!readModelName(w, r, body)) return;
  // Judged by the running configuration: a model replaced in the settings stays protected until
  // the restart, because the running server still uses it.
  if (auto refusal = modelDeleteGuard(body.Name, Cfg)) {
    httpserver::Error(w, *refusal, 409);
    return;
  }
  httpclient::Options o;
  o.Timeout = deleteTimeout;
  o.MaxResponseBytes = kResidencyAnswerBytes;
  o.ResponseLimit = httpclient::LimitMode::Truncate;
  httpclient::Client client(o);
  httpclient::Request req;
  req.Method = "DELETE";
  req.URL = Cfg.OllamaURL + "/api/delete";
  req.Headers.Set("Content-Type", "application/json");
  auto encoded = core::json::Marshal(Value::NewMap({{"model", body.Name}}));
  if (!encoded) {
    httpserver::Error(w, encoded.error().message(), 500);
    return;
  }
  req.Body = std::move(*encoded);
  // Uses the background context, so a page closed in the meantime does not cancel a deletion that
  // has begun; the time-out above limits the wait.
  auto resp = client.Do(core::Context::Background(), req);
  if (!resp) {
    httpserver::Error(w, localAINoAnswer(resp.error(), deleteTimeout), 502);
    return;
  }
  if (resp->StatusCode >= 300) {
    // Ollama's status is passed through, so its 404 for an unknown name reaches the page as 404.
    httpserver::Error(w, "remove failed (is the name exactly right?)", resp->StatusCode);
    return;
  }
  writeJSON(w, Value::NewMap({{"removed", body.Name}}));
}

}  // namespace vemo::server
