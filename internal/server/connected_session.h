// The Connected AI session: the one place where the person's OpenAI API key
// and the chosen remote model live, held for this run or also remembered in
// connected.json (the key sealed by a platform::SecretProtector, never in
// plain); the model list the key can use; the remote writer for the key;
// and the single-use approvals that bind a Connected AI request to the exact
// packet the person reviewed. The key is never handed back to a caller: only
// the remote writer receives it.
//
// Thread-safety: one read-write lock guards every field; every method is
// safe from any thread. The model-list exchange runs outside the lock;
// connected.json is written and deleted under the write lock, so file and
// memory change together. The replaceable members below (clock, addresses,
// client, protector) are set before the session is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/crypto.h"
#include "internal/core/encoding.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/core/sync.h"
#include "internal/core/time.h"
#include "internal/llm/openai.h"
#include "internal/platform/secret.h"

namespace vemo::httpclient {
class Client;
}

namespace vemo::server {

inline constexpr std::string_view defaultConnectedModel = "gpt-5.6-terra";
inline constexpr std::string_view kOpenAIModelsURL = "https://api.openai.com/v1/models";
inline constexpr int64_t maxConnectedModelsResponseBytes = 2097152;
inline constexpr size_t maxConnectedModels = 500;
inline constexpr core::Duration connectedApprovalLifetime = 10 * core::Minute;
// Unexpired approvals kept at most; an issue past it drops the oldest.
inline constexpr size_t maxConnectedApprovals = 1000;

// JSON: {"provider","model","configured","session_only","remembered"}.
struct ConnectedStatus {
  std::string Provider = "OpenAI";
  std::string Model;
  bool Configured = false;
  bool SessionOnly = true;
  bool Remembered = false;
};

// JSON: {"provider","current","models","refreshed_at"}.
struct ConnectedModelCatalog {
  std::string Provider = "OpenAI";
  std::string Current;
  std::vector<std::string> Models;
  core::Time RefreshedAt;
};

// connected.json: {"provider","model","key"}; key is standard base64 of the
// protector's sealed form.
struct connectedStore {
  std::string Provider;
  std::string Model;
  std::string Key;
};

struct connectedApproval {
  std::string Kind;
  std::string Digest;  // 64 lowercase hexadecimal digits
  core::Time Expires;
  uint64_t Seq = 0;  // issue order, for the cap
};

// 1 to 80 bytes of ASCII letters, digits, '-', '.', '_' and ':'.
bool safeModelName(std::string_view id);
// A model id that writes text: no audio, image, embedding, search... model;
// begins with gpt-, o1, o3, o4, ft:gpt- or ft:o.
bool likelyConnectedWritingModel(std::string_view id);
// Lower is better: the current family first, then older ones, 100 last.
int connectedModelPriority(std::string_view id);
// The sentence for a model-list answer with status >= 300.
core::Error connectedModelListError(int status, std::string_view body);

// SHA-256 of v's compact JSON (field order of its record), 64 hex digits.
template <class T>
core::Result<std::string> approvalDigest(const T& v) {
  auto js = core::json::Marshal(v);
  if (!js) return std::unexpected(js.error());
  return core::SHA256Hex(*js);
}

class connectedSession {
 public:
  // A session with the default model-list client (15 s in all, 10 s to
  // connect, proxy from the environment, no keep-alive) and the user's
  // default protector (none when the user has no folder for it).
  connectedSession();
  ~connectedSession();
  connectedSession(const connectedSession&) = delete;
  connectedSession& operator=(const connectedSession&) = delete;

  // --- Replaceable before use (tests reach the stand-in through them). ---
  std::string baseURL;                                   // empty: the OpenAI Responses endpoint
  std::string modelsURL{kOpenAIModelsURL};               // empty: the same
  std::shared_ptr<httpclient::Client> http;              // null: model refresh unavailable
  std::shared_ptr<platform::SecretProtector> protector;  // null: remembering fails
  std::function<core::Time()> now = [] { return core::Now(); };

  // Binds <dataDir>/connected.json and loads a remembered key from it.
  void UseStore(std::string_view dataDir);
  core::Error Configure(std::string_view key, std::string_view model);
  core::Error ConfigureRemember(std::string_view key, std::string_view model);
  core::Error SetModel(std::string_view model);
  core::Result<ConnectedModelCatalog> AvailableModels(const core::Context& ctx) const;
  // Drops key, model and approvals from memory; connected.json stays.
  void Clear();
  // Drops key, model and approvals and deletes connected.json.
  void Forget();
  ConnectedStatus Status() const;
  // The remote writer for the current key and model (null without a key),
  // with the status it was built under.
  std::pair<std::shared_ptr<llm::OpenAI>, ConnectedStatus> Writer() const;

  template <class T>
  core::Result<std::string> PreviewApproval(std::string_view kind, const T& packet) {
    auto d = approvalDigest(packet);
    if (!d) return std::unexpected(d.error());
    return previewApproval(kind, *d, true);
  }
  template <class T>
  core::Result<std::string> LocalPreviewApproval(std::string_view kind, const T& packet) {
    auto d = approvalDigest(packet);
    if (!d) return std::unexpected(d.error());
    return previewApproval(kind, *d, false);
  }
  template <class T>
  bool ConsumePreviewApproval(std::string_view kind, std::string_view token, const T& packet) {
    auto d = approvalDigest(packet);
    if (!d) return false;
    return consumeApproval(kind, token, *d);
  }

  // Outstanding approvals (tests).
  size_t approvalCount() const;

 private:
  core::Error configure(std::string_view key, std::string_view model, bool remember);
  core::Result<std::string> previewApproval(std::string_view kind, const std::string& digest, bool keyNeeded);
  bool consumeApproval(std::string_view kind, std::string_view token, const std::string& digest);
  // Writes connected.json (0600, replaced atomically); lock held.
  core::Error writeStoreLocked(const std::string& key, const std::string& model);
  // Deletes connected.json and the secret it refers to; lock held.
  void removeStoreLocked();

  mutable core::RWMutex mu;
  std::string key;
  std::string model;
  bool remembered = false;
  std::string storePath;
  std::map<std::string, connectedApproval> approvals;
  uint64_t seq = 0;
};

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::ConnectedStatus> {
  static constexpr std::string_view Name = "ConnectedStatus";
  static auto Fields() {
    using T = server::ConnectedStatus;
    return std::tuple{Field("provider", &T::Provider), Field("model", &T::Model), Field("configured", &T::Configured),
                      Field("session_only", &T::SessionOnly), Field("remembered", &T::Remembered)};
  }
};
template <>
struct Record<server::ConnectedModelCatalog> {
  static constexpr std::string_view Name = "ConnectedModelCatalog";
  static auto Fields() {
    using T = server::ConnectedModelCatalog;
    return std::tuple{Field("provider", &T::Provider), Field("current", &T::Current), Field("models", &T::Models),
                      Field("refreshed_at", &T::RefreshedAt)};
  }
};
template <>
struct Record<server::connectedStore> {
  static constexpr std::string_view Name = "connectedStore";
  static auto Fields() {
    using T = server::connectedStore;
    return std::tuple{Field("provider", &T::Provider), Field("model", &T::Model), Field("key", &T::Key)};
  }
};
}  // namespace vemo::core::json
