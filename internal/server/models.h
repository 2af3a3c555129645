// Local model management: the model records Ollama's /api/tags and /api/ps
// report, the rules that tell whether two model names mean the same model
// and which role or use a model has, the calls that load and unload a model,
// the delete guard, and the install stream reader. The routes themselves are
// Server methods (registerModelRoutes).
//
// Thread-safety: every function works on its arguments only and may run on
// any thread; pullModel calls its callbacks on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/time.h"
#include "internal/httpclient/httpclient.h"

namespace vemo::server {

struct ollamaModelDetails {
  std::string Family;         // family
  std::string ParameterSize;  // parameter_size
  std::string Quantization;   // quantization_level
};

// One model as /api/tags (installed) or /api/ps (in memory) reports it.
struct ollamaModelMetadata {
  std::string Name;       // full name with tag: "bge-m3:latest"
  int64_t Size = 0;       // bytes: on disk (tags) or loaded (ps)
  std::string ExpiresAt;  // ps: RFC 3339 time of unloading
  ollamaModelDetails Details;
  std::vector<std::string> Capabilities;
};

// The computer description of GET /api/models. The memory is not measured:
// RAMGB stays 0.
struct hardwareInfo {
  int64_t CPUCores = 0;
  double RAMGB = 0;
  std::string Arch;  // Go's word for the build's processor: "amd64", "arm64"
  std::string OS;    // "linux"
};
hardwareInfo currentHardware();

// Both names trimmed and without one trailing ":latest"; false when a is
// then empty; otherwise byte-for-byte equality (case matters).
bool sameModel(std::string_view a, std::string_view b);
// "search", "writer", "helper" or "none" by sameModel against the three
// configured names, in that order.
std::string modelRole(std::string_view name, std::string_view embed, std::string_view gen, std::string_view plumbing);
// "library search", "answer writing", "routine checks" (plumbing, or the
// writer when plumbing is blank), in that order; nullopt (JSON null) when the
// model has none. Equality is sameModel's without its empty-name rule.
std::optional<std::vector<std::string>> configuredModelUses(std::string_view name, std::string_view embedModel,
                                                            std::string_view genModel, std::string_view plumbingModel);
// A capability "embedding" (any case), else the family "bert" (any case).
bool modelIsEmbedding(const ollamaModelMetadata& m);
// The trimmed expires_at as RFC 3339 lies after now; a value that does not
// parse (empty included) counts as held.
bool modelHeldInMemory(const ollamaModelMetadata& m, const core::Time& now);

// The call that loads (keepAlive "10m") or unloads ("0") a model:
// /api/embed with an empty input for an embedding model, /api/generate
// without streaming for any other.
struct residencyCall {
  std::string Path;
  std::string Body;  // JSON
};
core::Result<residencyCall> modelResidencyCall(const ollamaModelMetadata& m, std::string_view keepAlive);

// One of Ollama's model lists. Answered only for a 2xx answer whose body
// (at most 1 MiB) decodes as an object with a non-null `models`.
struct ollamaModelList {
  std::vector<ollamaModelMetadata> Models;
  bool Answered = false;
};
ollamaModelList readOllamaModelMetadata(const core::Result<httpclient::Response>& resp);
// GET ollamaURL + path ("/api/tags", "/api/ps") with client; nothing logged.
ollamaModelList ollamaMetadata(const httpclient::Client& client, std::string_view ollamaURL, std::string_view path);

// The 409 text when name is one of the running configuration's models
// (embed_model, gen_model, plumbing_model, in that order; each trimmed and
// without one trailing ":latest"; a blank setting matches nothing).
std::optional<std::string> modelDeleteGuard(std::string_view name, const config::Config& running);

// The install stream: each line of an /api/pull answer may reach this many
// bytes; the scanner's buffer starts at 64 KiB and grows up to it.
inline constexpr size_t maxPullLineBytes = 1 << 20;

using pullLog = std::function<void(std::string_view line)>;
using pullProgress = std::function<void(std::string_view stage, int64_t current, int64_t total)>;

// Installs name: POSTs /api/pull (streaming) with ctx and client (which
// should carry no time-out: an install ends by ctx, by Ollama closing the
// stream or by a failure) and reads the progress lines. Progress goes to
// progress (stage text, MiB done, MiB total); the log gets each status line
// and a percentage line only at each new multiple of 5 %. Errors: "local AI
// did not answer: <cause>", "install refused (status N) — check the model
// name", "install failed: <Ollama's error>" (modelLibraryNoAnswer's words
// instead when that error is the model library's time-out, which stays in
// the chain), or the stream's read error.
core::Error pullModel(const core::Context& ctx, const httpclient::Client& client, std::string_view ollamaURL,
                      std::string_view name, const pullLog& logf, const pullProgress& progress);

// The words for a pull whose download Ollama reports ran out of time (its
// model library did not answer), without the client's text Ollama relays.
std::string modelLibraryNoAnswer();

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<vemo::server::ollamaModelDetails> {
  static constexpr std::string_view Name = "ollamaModelDetails";
  static auto Fields() {
    using D = vemo::server::ollamaModelDetails;
    return std::tuple{Field("family", &D::Family), Field("parameter_size", &D::ParameterSize),
                      Field("quantization_level", &D::Quantization)};
  }
};
template <>
struct Record<vemo::server::ollamaModelMetadata> {
  static constexpr std::string_view Name = "ollamaModelMetadata";
  static auto Fields() {
    using M = vemo::server::ollamaModelMetadata;
    return std::tuple{Field("name", &M::Name), Field("size", &M::Size), Field("expires_at", &M::ExpiresAt),
                      Field("details", &M::Details), Field("capabilities", &M::Capabilities)};
  }
};
template <>
struct Record<vemo::server::hardwareInfo> {
  static constexpr std::string_view Name = "hardwareInfo";
  static auto Fields() {
    using H = vemo::server::hardwareInfo;
    return std::tuple{Field("cpu_cores", &H::CPUCores), Field("ram_gb", &H::RAMGB), Field("arch", &H::Arch),
                      Field("os", &H::OS)};
  }
};
}  // namespace vemo::core::json
