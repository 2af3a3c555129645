/*
 * Holds the user's OpenAI key and model in memory, optionally mirrored in connected.json, and
 * hands out a status, a model list, a remote writer and single-use approval tokens. UseStore has
 * to bind the file before a key can be remembered. Configuring a remembered key or model writes
 * the file before touching memory, so a failed write leaves the session as it was. Replacing or
 * dropping the key, or switching the model, empties the approvals, so a token issued under old
 * settings cannot be spent later. Readers take mu shared, changers take it exclusively, and the
 * model request runs on copies with no lock held.
 */
#include "internal/server/connected_session.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/net/status.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"

namespace vemo::server {
namespace {

struct modelEntry {
  std::string ID;
};
struct modelList {
  std::vector<modelEntry> Data;
};
// The three texts are joined and searched as one string by connectedModelListError, so it does not
// matter which of them carries the telling word.
struct apiErrorBody {
  std::string Message;
  std::string Type;
  std::string Code;
};
struct apiErrorEnvelope {
  apiErrorBody Error;
};

}  // namespace
}  // namespace vemo::server

namespace vemo::core::json {
// These specialisations stand between the types and the functions below because C++ requires an
// explicit specialisation to be declared before the first use that would instantiate it.
template <>
struct Record<server::modelEntry> {
  static constexpr std::string_view Name = "modelEntry";
  static auto Fields() { return std::tuple{Field("id", &server::modelEntry::ID)}; }
};
template <>
struct Record<server::modelList> {
  static constexpr std::string_view Name = "modelList";
  static auto Fields() { return std::tuple{Field("data", &server::modelList::Data)}; }
};
template <>
struct Record<server::apiErrorBody> {
  static constexpr std::string_view Name = "apiErrorBody";
  static auto Fields() {
    using T = server::apiErrorBody;
    return std::tuple{Field("message", &T::Message), Field("type", &T::Type), Field("code", &T::Code)};
  }
};
template <>
struct Record<server::apiErrorEnvelope> {
  static constexpr std::string_view Name = "apiErrorEnvelope";
  static auto Fields() { return std::tuple{Field("error", &server::apiErrorEnvelope::Error)}; }
};
}  // namespace vemo::core::json

namespace vemo::server {

// The length counts bytes, and the explicit ranges keep the test independent of the locale. A
// space, a slash or any byte of a non-ASCII character fails, so "my model" is refused.
bool safeModelName(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == ':';
  });
}

// Exclusion runs before the prefix test, because many unsuitable models share a writing family's
// prefix: "gpt-4o-audio-preview" begins with "gpt-" but is dropped for "audio", while
// "gpt-4o-mini" passes. An id with neither a listed word nor a listed prefix is refused as well.
bool likelyConnectedWritingModel(std::string_view id) {
  if (!safeModelName(id)) return false;
  std::string l = core::ToLower(id);
  // Matched anywhere in the lower-cased id, so "search" also drops an id containing "research".
  for (std::string_view bad : {"audio", "realtime", "transcribe", "tts", "whisper", "image", "embedding", "moderation",
                               "search", "computer-use", "computer_use", "codex"}) {
    if (core::Contains(l, bad)) return false;
  }
  for (std::string_view p : {"gpt-", "o1", "o3", "o4", "ft:gpt-", "ft:o"}) {
    if (l.starts_with(p)) return true;
  }
  return false;
}

// Exact names are compared first and with their case as given; other ids fall through to the
// lower-cased prefix table. "gpt-5.6-luna" gives 2, "gpt-5.6-mini" gives 10 and "gpt-4" matches
// nothing and gives 100.
int connectedModelPriority(std::string_view id) {
  if (id == "gpt-5.6-terra") return 0;
  if (id == "gpt-5.6" || id == "gpt-5.6-sol") return 1;
  if (id == "gpt-5.6-luna") return 2;
  // The first match wins, so a longer prefix must stand before a shorter one that it contains.
  // With "gpt-5" moved to the front, "gpt-5.4-mini" would get 16 instead of 12.
  static constexpr std::pair<std::string_view, int> prefixes[] = {
      {"gpt-5.6", 10}, {"gpt-5.5", 11}, {"gpt-5.4", 12}, {"gpt-5.3", 13}, {"gpt-5.2", 14},
      {"gpt-5.1", 15}, {"gpt-5", 16},   {"gpt-4.1", 17}, {"gpt-4o", 18},  {"o4", 19},
      {"o3", 20},      {"o1", 21},      {"ft:", 22}};
  std::string l = core::ToLower(id);
  for (const auto& [p, n] : prefixes) {
    if (l.starts_with(p)) return n;
  }
  return 100;
}

// The status picks the sentence; the body matters only for 429. connectedErrorStatus derives a
// status from an error's text, so rewording a sentence here can change the status given for it.
core::Error connectedModelListError(int status, std::string_view body) {
  apiErrorEnvelope env;
  // A failed parse may leave some fields filled, so the envelope is reset. The status alone then
  // decides, and a 429 with an unreadable body counts as a rate limit.
  if (core::json::Unmarshal(body, env)) env = {};
  std::string joined = core::ToLower(core::TrimSpace(env.Error.Type + " " + env.Error.Code + " " + env.Error.Message));
  switch (status) {
    case 401:
      return core::NewError("OpenAI rejected the session key; remove it in Settings and add a current API key");
    case 403:
      return core::NewError("OpenAI denied this key or project's access; check the API project's permissions");
    case 429:
      // One status covers two cases: spent credit, which waiting briefly does not cure, and a
      // passing rate limit.
      if (core::Contains(joined, "insufficient_quota") || core::Contains(joined, "quota") ||
          core::Contains(joined, "billing")) {
        return core::NewError("OpenAI API credits or project budget are exhausted; the current model is unchanged");
      }
      return core::NewError("OpenAI rate limit reached; wait briefly before refreshing models again");
    case 500:
    case 502:
    case 503:
    case 504:
      return core::NewError("OpenAI is temporarily unavailable; the current model is unchanged");
    default:
      break;
  }
  std::string reason(net::StatusText(status));
  // A status without a known text still gets a readable reason, in the form "HTTP 599".
  if (reason.empty()) reason = "HTTP " + std::to_string(status);
  return core::Errorf("OpenAI model refresh failed ({}); the current model is unchanged", reason);
}

connectedSession::connectedSession() {
  httpclient::Options o;
  o.Timeout = std::chrono::seconds(15);
  o.ConnectTimeout = std::chrono::seconds(10);
  o.Proxy = httpclient::ProxyMode::FromEnvironment;
  o.KeepAlive = false;
  // One byte over the bound, so that a longer list is told from one of
  // exactly the bound.
  o.MaxResponseBytes = maxConnectedModelsResponseBytes + 1;
  // Cutting the body instead of failing the request lets AvailableModels tell an oversized list
  // from an unreachable server.
  o.ResponseLimit = httpclient::LimitMode::Truncate;
  http = std::make_shared<httpclient::Client>(o);
  if (auto p = platform::DefaultSecretProtector()) protector = *p;
}

connectedSession::~connectedSession() = default;

// Loads nothing when the file is missing, unreadable or holds a blank key, and memory then stays
// unchanged. storePath is set before those checks, so a key can still be remembered later.
void connectedSession::UseStore(std::string_view dataDir) {
  std::string_view dir = core::TrimSpace(dataDir);
  if (dir.empty()) return;
  std::unique_lock lock(mu);
  storePath = core::filepath::Join({dir, "connected.json"});
  auto raw = platform::ReadFile(storePath);
  if (!raw) return;
  connectedStore st;
  if (core::json::Unmarshal(*raw, st)) return;
  // A value sealed by the protector must open now; one that does not stays
  // untouched on disk (the service or master key may come back). Only a
  // value in no sealed form is a plain key, sealed again at once.
  std::string plain;
  bool wasPlain = false;
  auto decoded = core::Base64StdEncoding.DecodeString(st.Key);
  if (decoded && protector && protector->Recognizes(*decoded)) {
    auto opened = protector->Unprotect(*decoded);
    if (!opened) return;
    plain = *opened;
  } else if (decoded &&
             (decoded->starts_with(platform::kFileSecretTag) || decoded->starts_with(platform::kServiceSecretTag))) {
    return;  // sealed, but no protector to open it now
  } else {
    plain = st.Key;
    wasPlain = true;
  }
  std::string k(core::TrimSpace(plain));
  if (k.empty()) return;
  std::string m(core::TrimSpace(st.Model));
  // A bad model name does not cost the user the key; the default model takes its place. This comes
  // before the reseal so that the file gets the corrected name.
  if (!safeModelName(m)) m = defaultConnectedModel;
  if (wasPlain) (void)writeStoreLocked(k, m);
  key = std::move(k);
  model = std::move(m);
  remembered = true;
  approvals.clear();
}

// Seals the key, encodes the sealed bytes as base64 for JSON, then writes. An error in sealing or
// marshalling returns before the existing file is touched.
core::Error connectedSession::writeStoreLocked(const std::string& k, const std::string& m) {
  if (!protector) return core::NewError("no protector for secrets is available for this user");
  auto sealed = protector->Protect(k);
  if (!sealed) return sealed.error();
  connectedStore st{"OpenAI", m, core::Base64StdEncoding.EncodeToString(*sealed)};
  auto js = core::json::Marshal(st);
  if (!js) return js.error();
  return persist::WriteBytes(storePath, *js, 0600);
}

void connectedSession::removeStoreLocked() {
  if (storePath.empty()) return;
  if (protector) {
    // The stored value is what identifies the secret to the protector, so it must be read and
    // discarded before the file goes. A file that cannot be read or parsed is still deleted.
    if (auto raw = platform::ReadFile(storePath)) {
      connectedStore st;
      if (!core::json::Unmarshal(*raw, st)) {
        if (auto d = core::Base64StdEncoding.DecodeString(st.Key); d && protector->Recognizes(*d)) {
          protector->Discard(*d);
        }
      }
    }
  }
  (void)persist::RemoveDurable(storePath);
}

core::Error connectedSession::Configure(std::string_view k, std::string_view m) { return configure(k, m, false); }
core::Error connectedSession::ConfigureRemember(std::string_view k, std::string_view m) {
  return configure(k, m, true);
}

// Input is checked before the lock is taken, and a blank model means the default. Not remembering
// also removes an earlier connected.json, or the old key would come back at the next UseStore.
core::Error connectedSession::configure(std::string_view rawKey, std::string_view rawModel, bool remember) {
  std::string k(core::TrimSpace(rawKey));
  if (k.empty()) return core::NewError("OpenAI API key is required");
  std::string m(core::TrimSpace(rawModel));
  if (m.empty()) m = defaultConnectedModel;
  if (!safeModelName(m)) return core::NewError("model name contains unsupported characters");
  std::unique_lock lock(mu);
  if (remember) {
    if (storePath.empty()) {
      return core::NewError("this VE MO session has no data folder, so the key can only be held in memory");
    }
    if (auto err = writeStoreLocked(k, m)) return core::Errorf("the key could not be kept on this computer: {}", err);
  } else {
    removeStoreLocked();
  }
  key = std::move(k);
  model = std::move(m);
  remembered = remember;
  approvals.clear();
  return {};
}

// Unlike configure, a blank name is an error here and gets no default. Choosing the current model
// again returns early, which keeps outstanding approvals valid.
core::Error connectedSession::SetModel(std::string_view rawModel) {
  std::string m(core::TrimSpace(rawModel));
  if (!safeModelName(m)) return core::NewError("model name contains unsupported characters");
  std::unique_lock lock(mu);
  if (key.empty()) return core::NewError("set up your OpenAI API key before choosing a model");
  if (m == model) return {};
  if (remembered && !storePath.empty()) {
    if (auto err = writeStoreLocked(key, m)) {
      return core::Errorf("the model choice could not be kept on this computer: {}", err);
    }
  }
  model = std::move(m);
  approvals.clear();
  return {};
}

core::Result<ConnectedModelCatalog> connectedSession::AvailableModels(const core::Context& ctx) const {
  std::string k;
  std::string current;
  std::string url;
  std::shared_ptr<httpclient::Client> client;
  {
    // Copies what the request needs, so a slow server does not block Configure or Clear. The
    // answer's current model is therefore the one at the start of the call.
    std::shared_lock lock(mu);
    k = key;
    current = model;
    url = modelsURL.empty() ? std::string(kOpenAIModelsURL) : modelsURL;
    client = http;
  }
  if (k.empty()) return std::unexpected(core::NewError("set up your OpenAI API key before refreshing models"));
  if (!client) return std::unexpected(core::NewError("OpenAI model refresh is unavailable in this session"));
  httpclient::Request req;
  req.Method = "GET";
  req.URL = url;
  req.Headers.Set("Authorization", "Bearer " + k);
  auto resp = client->Do(ctx, req);
  if (!resp) {
    // A cancelled context also surfaces as a failed request, so it is asked first to avoid blaming
    // the network.
    if (ctx.Err()) return std::unexpected(core::NewError("OpenAI model refresh was cancelled"));
    return std::unexpected(
        core::NewError("OpenAI could not be reached to refresh models; the current model is unchanged"));
  }
  // A body of exactly 2097152 bytes passes and one of 2097153 does not. This precedes the status
  // check, so an oversized error page gets this message too.
  if (resp->Truncated || resp->Body.size() > static_cast<size_t>(maxConnectedModelsResponseBytes)) {
    return std::unexpected(
        core::NewError("OpenAI returned an unexpectedly large model list; the current model is unchanged"));
  }
  if (resp->StatusCode >= 300) return std::unexpected(connectedModelListError(resp->StatusCode, resp->Body));
  modelList list;
  if (core::json::Unmarshal(resp->Body, list)) {
    return std::unexpected(core::NewError("OpenAI returned an unreadable model list; the current model is unchanged"));
  }
  std::vector<std::string> ids;
  for (const auto& e : list.Data) {
    std::string id(core::TrimSpace(e.ID));
    if (likelyConnectedWritingModel(id) && std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
  }
  // Ties in priority fall back to the name, which makes the order repeatable. Sorting must precede
  // the cut below, so that the least preferred ids are the ones lost.
  std::ranges::stable_sort(ids, [](const std::string& a, const std::string& b) {
    int pa = connectedModelPriority(a);
    int pb = connectedModelPriority(b);
    return pa != pb ? pa < pb : a < b;
  });
  if (ids.size() > maxConnectedModels) ids.resize(maxConnectedModels);
  if (ids.empty()) {
    return std::unexpected(
        core::NewError("OpenAI returned no recognizable text-writing models; the current model is unchanged"));
  }
  return ConnectedModelCatalog{"OpenAI", current, std::move(ids), now().UTC()};
}

// storePath is kept too, so a later UseStore can load the remembered key again.
void connectedSession::Clear() {
  std::unique_lock lock(mu);
  key.clear();
  model.clear();
  remembered = false;
  approvals.clear();
}

void connectedSession::Forget() {
  std::unique_lock lock(mu);
  key.clear();
  model.clear();
  removeStoreLocked();
  remembered = false;
  approvals.clear();
}

ConnectedStatus connectedSession::Status() const {
  std::shared_lock lock(mu);
  return ConnectedStatus{"OpenAI", model, !key.empty(), !remembered, remembered};
}

// Writer and status come from one locked read, so the status describes the key and model the
// writer was built with.
std::pair<std::shared_ptr<llm::OpenAI>, ConnectedStatus> connectedSession::Writer() const {
  std::shared_lock lock(mu);
  ConnectedStatus st{"OpenAI", model, !key.empty(), !remembered, remembered};
  if (key.empty()) return {nullptr, st};
  std::shared_ptr<llm::OpenAI> w =
      llm::NewOpenAIAt(key, model, baseURL.empty() ? std::string(llm::kOpenAIResponsesURL) : baseURL);
  return {std::move(w), st};
}

// Makes a token of 24 random bytes, 48 hexadecimal digits, and stores the digest under it. With
// keyNeeded false, a request that stays local can be approved without a key.
core::Result<std::string> connectedSession::previewApproval(std::string_view kind, const std::string& digest,
                                                            bool keyNeeded) {
  auto raw = core::RandomBytes(24);
  if (!raw) return std::unexpected(raw.error());
  std::string token = core::HexEncode(*raw);
  core::Time t = now();
  std::unique_lock lock(mu);
  if (keyNeeded && key.empty()) {
    return std::unexpected(
        core::NewError("set up your OpenAI API key in Settings before reviewing a Connected AI request"));
  }
  std::erase_if(approvals, [&](const auto& kv) { return kv.second.Expires.Before(t); });
  // Runs after the expired entries are gone, so live ones are dropped only when needed. Stopping
  // at 999 leaves room for the new one. Age is judged by Seq because the map is ordered by token.
  while (approvals.size() >= maxConnectedApprovals) {
    auto oldest = std::ranges::min_element(approvals, {}, [](const auto& kv) { return kv.second.Seq; });
    approvals.erase(oldest);
  }
  approvals[token] = connectedApproval{std::string(kind), digest, t.Add(connectedApprovalLifetime), ++seq};
  return token;
}

bool connectedSession::consumeApproval(std::string_view kind, std::string_view token, const std::string& digest) {
  if (core::TrimSpace(token).empty()) return false;
  core::Time t = now();
  std::unique_lock lock(mu);
  auto it = approvals.find(std::string(token));
  if (it == approvals.end()) return false;
  connectedApproval a = std::move(it->second);
  // Erased before the checks, so a token presented with the wrong kind or a changed packet is
  // spent as well. An approval issued at 12:00 is refused from 12:10 exactly, since Expires must
  // lie after the current time.
  approvals.erase(it);
  return a.Kind == kind && a.Expires.After(t) && core::ConstantTimeEqual(a.Digest, digest);
}

size_t connectedSession::approvalCount() const {
  std::shared_lock lock(mu);
  return approvals.size();
}

}  // namespace vemo::server
