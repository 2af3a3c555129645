/*
 * Answers Ollama's HTTP API without a model: embeddings come from hashed words and character
 * trigrams, and generated text from a script or a fixed echo of the prompt. Start fills the shared
 * State, starts the server, lets the caller configure it, registers the routes and only then opens
 * it. Each route decodes the body into a request record, checks it, then reads or changes the
 * installed and loaded models under one mutex. Generation leaves that mutex before it asks the
 * script, and writes either one JSON object or a stream of JSON lines. The embed and generate
 * handlers are wrapped to add delays and sum their running time.
 */
#include "internal/demo/ollama_standin.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/core/context.h"
#include "internal/core/crypto.h"
#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"
#include "internal/demo/scripted.h"

namespace vemo::demo {

using core::json::RawMessage;
using core::json::Value;

// Request records, decoded with Go's rules as Ollama decodes them.
struct GenerateRequest {
  std::string Model, Prompt, Suffix, System, Template;
  std::vector<int64_t> Context;
  // Optional, because an absent field means streaming: the handler reads it with value_or(true),
  // so only an explicit false asks for one piece.
  std::optional<bool> Stream;
  bool Raw = false;
  // Kept as raw JSON because it may be absent, null, the text "json" or a schema object; the
  // generate handler tells these apart.
  RawMessage Format;
  RawMessage KeepAlive;
  std::vector<std::string> Images;
  Value Options;
  Value Think;
};
struct EmbedRequest {
  std::string Model;
  // A Value rather than a list, since clients send either one string or an array of strings.
  Value Input;
  RawMessage KeepAlive;
  // Only an explicit false refuses an overlong input; absent or true cuts it to the model's
  // context length.
  std::optional<bool> Truncate;
  // Zero, or a number not below the model's own length, leaves the vector whole.
  int64_t Dimensions = 0;
  Value Options;
};
struct EmbeddingRequest {
  std::string Model, Prompt;
  RawMessage KeepAlive;
  Value Options;
};
struct PullRequest {
  // Model wins when both are given; Name is read only when Model is empty. DeleteRequest follows
  // the same rule.
  std::string Model, Name;
  bool Insecure = false;
  std::optional<bool> Stream;
};
struct DeleteRequest {
  std::string Model, Name;
};
struct EmbedResponse {
  std::string Model;
  // One vector per input, in the order of the inputs.
  std::vector<std::vector<float>> Embeddings;
  int64_t TotalDuration = 0, LoadDuration = 0, PromptEvalCount = 0;
};
struct EmbeddingResponse {
  std::vector<float> Embedding;
};

}  // namespace vemo::demo

namespace vemo::core::json {
using namespace vemo::demo;
// These specialisations tie JSON keys to members for the decoder and encoder. They must stay ahead
// of the code that decodes or encodes the records, since a template may not be specialised after
// its first use has instantiated it. A new member needs an entry here to be read or written.
template <>
struct Record<GenerateRequest> {
  static constexpr std::string_view Name = "GenerateRequest";
  static auto Fields() {
    return std::tuple{Field("model", &GenerateRequest::Model),       Field("prompt", &GenerateRequest::Prompt),
                      Field("suffix", &GenerateRequest::Suffix),     Field("system", &GenerateRequest::System),
                      Field("template", &GenerateRequest::Template), Field("context", &GenerateRequest::Context),
                      Field("stream", &GenerateRequest::Stream),     Field("raw", &GenerateRequest::Raw),
                      Field("format", &GenerateRequest::Format),     Field("keep_alive", &GenerateRequest::KeepAlive),
                      Field("images", &GenerateRequest::Images),     Field("options", &GenerateRequest::Options),
                      Field("think", &GenerateRequest::Think)};
  }
};
template <>
struct Record<EmbedRequest> {
  static constexpr std::string_view Name = "EmbedRequest";
  static auto Fields() {
    return std::tuple{Field("model", &EmbedRequest::Model),           Field("input", &EmbedRequest::Input),
                      Field("keep_alive", &EmbedRequest::KeepAlive),  Field("truncate", &EmbedRequest::Truncate),
                      Field("dimensions", &EmbedRequest::Dimensions), Field("options", &EmbedRequest::Options)};
  }
};
template <>
struct Record<EmbeddingRequest> {
  static constexpr std::string_view Name = "EmbeddingRequest";
  static auto Fields() {
    return std::tuple{Field("model", &EmbeddingRequest::Model), Field("prompt", &EmbeddingRequest::Prompt),
                      Field("keep_alive", &EmbeddingRequest::KeepAlive), Field("options", &EmbeddingRequest::Options)};
  }
};
template <>
struct Record<PullRequest> {
  static constexpr std::string_view Name = "PullRequest";
  static auto Fields() {
    return std::tuple{Field("model", &PullRequest::Model), Field("name", &PullRequest::Name),
                      Field("insecure", &PullRequest::Insecure), Field("stream", &PullRequest::Stream)};
  }
};
template <>
struct Record<DeleteRequest> {
  static constexpr std::string_view Name = "DeleteRequest";
  static auto Fields() {
    return std::tuple{Field("model", &DeleteRequest::Model), Field("name", &DeleteRequest::Name)};
  }
};
template <>
struct Record<EmbedResponse> {
  static constexpr std::string_view Name = "EmbedResponse";
  static auto Fields() {
    // OmitEmpty drops zero metrics, so a reply to an empty input carries just the model and an
    // empty list of embeddings.
    return std::tuple{Field("model", &EmbedResponse::Model), Field("embeddings", &EmbedResponse::Embeddings),
                      Field("total_duration", &EmbedResponse::TotalDuration, OmitEmpty),
                      Field("load_duration", &EmbedResponse::LoadDuration, OmitEmpty),
                      Field("prompt_eval_count", &EmbedResponse::PromptEvalCount, OmitEmpty)};
  }
};
template <>
struct Record<EmbeddingResponse> {
  static constexpr std::string_view Name = "EmbeddingResponse";
  static auto Fields() { return std::tuple{Field("embedding", &EmbeddingResponse::Embedding)}; }
};
}  // namespace vemo::core::json

namespace vemo::demo {

namespace json = core::json;

namespace {

// Mixes one byte at a time by xor and multiply; the arithmetic is unsigned, so overflow wraps by
// definition. The bytes are read as unsigned char so that those above 127 are not sign-extended.
// Buckets and signs of the vectors derive from this value, so a changed constant makes new vectors
// incomparable with stored ones.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Cuts text into lower-cased runs of letters and digits, by code point rather than byte: "BGE-m3
// works" gives "bge", "m3", "works".
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size();) {
    auto d = core::DecodeRune(text, i);
    i += d.size;
    if (core::IsLetter(d.rune) || core::IsDigit(d.rune)) {
      core::AppendRune(cur, core::ToLower(d.rune));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      cur.clear();
    }
  }
  // A word that runs to the end of the text has no separator after it to push it out.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Signed feature hashing: the remainder picks the bucket and bit 40 the sign, so unrelated
// features that share a bucket may cancel instead of always adding up. With 1024 buckets the
// remainder is the low ten bits, which do not overlap the sign bit. v must not be empty, or the
// remainder divides by zero.
void addFeature(std::vector<float>& v, std::string_view feature, float weight) {
  uint64_t h = fnv1a(feature);
  size_t bucket = h % v.size();
  v[bucket] += ((h >> 40) & 1) ? weight : -weight;
}

Reply jsonUTF8(int status, std::string body) {
  Reply r;
  r.Status = status;
  r.Headers.Set("Content-Type", "application/json; charset=utf-8");
  r.Body = std::move(body);
  return r;
}

std::string encode(const Value& v) { return EncodeJSON(v); }

// Gives {"error": message}, used both as the body of a failed request and as the last line of a
// stream that fails after its status was sent.
std::string errorBody(std::string_view message) {
  Value v = Value::NewRecord();
  v.Set("error", std::string(message));
  return encode(v);
}

// Ollama's model name rules, reduced: [host/][namespace/]model[:tag], tag
// "latest" when absent; letters, digits and "._-" in each part.
std::optional<std::string> normaliseName(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  for (char c : raw) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == ':' || c == '/';
    if (!ok) return std::nullopt;
  }
  // Only the part after the last slash is searched for a tag, so a colon in the host is left
  // alone: "localhost:5000/qwen" becomes "localhost:5000/qwen:latest".
  std::string_view last = raw.substr(raw.rfind('/') == std::string_view::npos ? 0 : raw.rfind('/') + 1);
  // Refuses an empty last part ("x/"), an empty model (":3b"), an empty tag ("qwen:") and a second
  // colon ("a:b:c").
  if (last.empty() || last.front() == ':' || core::Count(last, ":") > 1 || last.back() == ':') return std::nullopt;
  // The letter case is kept as given; callers compare names with EqualFold.
  std::string out(raw);
  if (last.find(':') == std::string_view::npos) out += ":latest";
  return out;
}

// keep_alive: a Go duration text or a number of seconds; negative keeps the
// model loaded for good.
core::Result<std::optional<core::Duration>> parseKeepAlive(const RawMessage& raw) {
  // Success holding an empty optional means "not given", which touch replaces with the default; it
  // is distinct from both zero and an error.
  if (raw.Bytes.empty() || raw.Bytes == "null") return std::optional<core::Duration>();
  Value v;
  if (auto err = json::Unmarshal(raw.Bytes, v)) return std::unexpected(err);
  if (v.IsNumber()) {
    double secs = v.Float64();
    // MaxDuration is the marker for "never expires" that touch looks for.
    if (secs < 0) return std::optional<core::Duration>(core::MaxDuration);
    // Seconds become nanoseconds, so 0.5 gives 500000000, and 0 stays 0, which touch reads as
    // unload.
    return std::optional<core::Duration>(core::Duration(static_cast<int64_t>(secs * 1e9)));
  }
  if (v.IsString()) {
    auto d = core::ParseDuration(v.String());
    if (!d) return std::unexpected(d.error());
    if (*d < core::Duration(0)) return std::optional<core::Duration>(core::MaxDuration);
    return std::optional<core::Duration>(*d);
  }
  // Null, numbers and strings were handled above, so what is left is a boolean, an array or an
  // object, named here as Go prints those types.
  std::string type = v.IsBool() ? "bool" : v.IsArray() ? "[]interface {}" : "map[string]interface {}";
  return std::unexpected(core::Errorf("Unsupported type: '{}'", type));
}

// Without a configured digest, one is derived from the name, so the same name shows the same
// digest in the lists and in pull progress.
std::string digestOf(const OllamaStandIn::Model& m) { return m.Digest.empty() ? core::SHA256Hex(m.Name) : m.Digest; }

// The model list asks for the lengths and the list of loaded models does not. The context length
// is left out for embedding models even when lengths are asked for.
Value detailsOf(const OllamaStandIn::Model& m, bool lengths) {
  Value d = Value::NewRecord();
  d.Set("parent_model", "");
  d.Set("format", "gguf");
  d.Set("family", m.Family);
  d.Set("families", Value::NewArray({Value(m.Family)}));
  d.Set("parameter_size", m.ParameterSize);
  d.Set("quantization_level", m.Quantization);
  if (lengths && m.ContextLength > 0 && !m.Embedding) d.Set("context_length", m.ContextLength);
  if (lengths && m.EmbeddingLength > 0) d.Set("embedding_length", m.EmbeddingLength);
  return d;
}

// White-space separated words stand in for tokens wherever a count is reported for a prompt.
int64_t wordCount(std::string_view s) { return static_cast<int64_t>(core::Fields(s).size()); }

}  // namespace

// Sums features without scaling the result. Each word adds itself with weight 1 and its character
// trigrams with weight 0.5, so texts that share only parts of words still come out somewhat alike.
// "cat" adds the word "cat" and the trigrams "<ca", "cat" and "at>". HashEmbed scales this to unit
// length; the legacy embeddings route returns it as it is.
std::vector<float> HashFeatures(std::string_view text, size_t dim) {
  // At least one element, because addFeature takes a remainder by the size and HashEmbed may write
  // v[0].
  std::vector<float> v(std::max<size_t>(dim, 1), 0.0f);
  auto ws = words(text);
  // Text without a letter or digit gets one fixed feature, so its vector is not all zero, and all
  // such texts share one vector. The feature starts with a control character and so cannot equal a
  // "w:" or "g:" one.
  if (ws.empty()) {
    addFeature(v, "\x01blank", 1.0f);
    return v;
  }
  for (const auto& w : ws) {
    addFeature(v, "w:" + w, 1.0f);
    // The angle brackets mark where the word starts and ends, and they give even a one-letter word
    // a trigram: "a" yields "<a>".
    std::string padded = "<" + w + ">";
    // Byte offsets of the characters plus the end, so that trigrams are cut between characters and
    // not inside a multi-byte one.
    std::vector<size_t> starts;
    for (size_t i = 0; i < padded.size();) {
      starts.push_back(i);
      i += core::DecodeRune(padded, i).size;
    }
    starts.push_back(padded.size());
    // Four neighbouring offsets bound three characters. "<cat>" has five characters and six
    // offsets, so i runs over 0, 1 and 2.
    for (size_t i = 0; i + 3 < starts.size(); ++i) {
      addFeature(v, "g:" + padded.substr(starts[i], starts[i + 3] - starts[i]), 0.5f);
    }
  }
  return v;
}

// Divides by the Euclidean length, so the dot product of two results is their cosine similarity.
std::vector<float> HashEmbed(std::string_view text, size_t dim) {
  std::vector<float> v = HashFeatures(text, dim);
  double sq = 0;
  for (float x : v) sq += static_cast<double>(x) * x;
  // Features of opposite sign in one bucket can cancel to nothing; a fixed unit vector is returned
  // then, instead of dividing by zero.
  if (sq == 0) {
    v[0] = 1.0f;
    return v;
  }
  float len = static_cast<float>(std::sqrt(sq));
  for (float& x : v) x /= len;
  return v;
}

// Each piece keeps the white space before its word, so joining the pieces restores the text
// exactly: "Hi there you" gives "Hi", " there", " you". White space at the end becomes a piece of
// its own, and empty text gives no pieces.
std::vector<std::string> SplitPieces(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n' && text[i] != '\t') ++i;
    out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

Reply OllamaError(int status, const std::string& message) { return jsonUTF8(status, errorBody(message)); }

OllamaStandIn::Model OllamaStandIn::EmbeddingModel(std::string name, int64_t dim) {
  Model m;
  m.Name = std::move(name);
  // This flag makes the generate route refuse the model, and EmbeddingLength below sets the size
  // of the vectors it returns.
  m.Embedding = true;
  m.Size = 1157672605;
  m.Family = "bert";
  m.ParameterSize = "566.70M";
  m.Quantization = "F16";
  m.ContextLength = 8192;
  m.EmbeddingLength = dim;
  m.Capabilities = {"embedding"};
  return m;
}

OllamaStandIn::Model OllamaStandIn::CompletionModel(std::string name) {
  Model m;
  m.Name = std::move(name);
  m.Size = 1929912432;
  m.Family = "qwen2";
  m.ParameterSize = "3.1B";
  m.Quantization = "Q4_K_M";
  m.ContextLength = 32768;
  m.Capabilities = {"completion", "tools"};
  return m;
}

std::vector<OllamaStandIn::Model> OllamaStandIn::DefaultModels(int64_t embedDim) {
  return {EmbeddingModel("bge-m3:latest", embedDim), CompletionModel("qwen2.5:3b")};
}

// Starts from the default models, so those can be pulled again after a delete. The back() lines
// adjust the entry pushed just before them and must stay next to it.
std::vector<OllamaStandIn::Model> OllamaStandIn::DefaultPullable(int64_t embedDim) {
  auto out = DefaultModels(embedDim);
  out.push_back(CompletionModel("qwen2.5:7b"));
  out.back().Size = 4683087332;
  out.back().ParameterSize = "7.6B";
  out.push_back(CompletionModel("qwen2.5:1.5b"));
  out.back().Size = 986061892;
  out.back().ParameterSize = "1.5B";
  out.push_back(CompletionModel("llama3.2:3b"));
  out.back().Family = "llama";
  out.back().ParameterSize = "3.2B";
  out.back().Size = 2019393189;
  out.push_back(EmbeddingModel("nomic-embed-text:latest", 768));
  out.back().Family = "nomic-bert";
  out.back().Size = 274302450;
  out.back().ParameterSize = "137M";
  return out;
}

// State shared by the handlers and the public methods. mu guards installed, loaded, loadedCtx and
// calls; generate is used without it, and modelNanos is atomic because handlers add to it without
// the lock. find, touch and dropExpired do not lock: the caller must hold mu already, and as
// std::mutex is not recursive they must not take it themselves.
struct OllamaStandIn::State {
  Options opts;
  mutable std::mutex mu;
  std::vector<Model> installed;
  std::map<std::string, core::Time> loaded;  // full name -> expires at
  std::map<std::string, int64_t> loadedCtx;
  Scripted<GenerateCall, GenerateReply> generate;
  std::vector<GenerateCall> calls;
  std::atomic<int64_t> modelNanos{0};

  // The installed model (case-insensitive, implicit :latest).
  std::optional<Model> find(std::string_view raw) const {
    // An invalid name is reported like a missing one. The name searched for always has a tag, so
    // installed names must carry theirs to be found. The result is a copy and outlives changes to
    // the list.
    auto name = normaliseName(raw);
    if (!name) return std::nullopt;
    for (const auto& m : installed) {
      if (core::EqualFold(m.Name, *name)) return m;
    }
    return std::nullopt;
  }

  // Marks a model used now: loaded until now + keep_alive, or unloaded for 0.
  void touch(const Model& m, std::optional<core::Duration> keepAlive, int64_t ctx) {
    // No keep_alive in the request means the configured default, which may itself be zero and so
    // unload the model.
    core::Duration d = keepAlive.value_or(opts.DefaultKeepAlive);
    if (d == core::Duration(0)) {
      loaded.erase(m.Name);
      return;
    }
    // Adding MaxDuration to the present time could overflow, so "for good" becomes 290 years:
    // 2540400 hours, about 9.15e18 nanoseconds, just below the 64-bit limit of about 9.22e18.
    loaded[m.Name] = d == core::MaxDuration ? core::Now().Add(core::Hour * 24 * 365 * 290) : core::Now().Add(d);
    loadedCtx[m.Name] = ctx;
  }

  // No timer unloads models; expired entries go when a caller lists the loaded ones. An entry that
  // expires exactly now is still kept.
  void dropExpired() {
    core::Time now = core::Now();
    for (auto it = loaded.begin(); it != loaded.end();) {
      it = it->second.Before(now) ? loaded.erase(it) : std::next(it);
    }
  }

  // Takes the scripted reply if there is one, else the default answer. Call it without mu: a
  // script that calls GenerateCalls or Loaded would otherwise wait for a lock its own thread
  // holds.
  GenerateReply next(const GenerateCall& call) {
    if (auto r = generate.Next(call)) return std::move(*r);
    return GenerateReply::WithText(DefaultAnswer(call));
  }
};

OllamaStandIn::OllamaStandIn() : s_(std::make_unique<State>()) {}
// The handlers hold references into State, so the server is stopped before s_ is destroyed.
OllamaStandIn::~OllamaStandIn() { stop(); }

Reply OllamaStandIn::ErrorReply(int status, const std::string& message) const { return OllamaError(status, message); }

// Sums whole embed and generate calls, configured delays included. Calls that overlap each count
// in full, so the sum can exceed the time that passed, and a call is added only when it ends.
core::Duration OllamaStandIn::ModelTime() const { return core::Duration(s_->modelNanos.load()); }

// The order matters: models and options are in place before the server starts, and Configure can
// set scripts before the routes are registered and Open is called. An early return destroys o,
// whose destructor calls stop, so stop also runs when start has failed.
core::Result<std::unique_ptr<OllamaStandIn>> OllamaStandIn::Start(Options options) {
  std::unique_ptr<OllamaStandIn> o(new OllamaStandIn());
  core::Time now = core::Now();
  for (size_t i = 0; i < options.Installed.size(); ++i) {
    // Undated models get times one minute apart, the third being two minutes old, so the
    // newest-first model list shows them in the order given.
    if (options.Installed[i].ModifiedAt.IsZero()) options.Installed[i].ModifiedAt = now.Add(core::Minute * -int64_t(i));
  }
  // Copied before options is moved from on the next line.
  o->s_->installed = options.Installed;
  o->s_->opts = std::move(options);
  ScriptedServer::Options so;
  so.Addr = o->s_->opts.Addr;
  so.HoldUntilOpen = true;
  if (auto err = o->start(so)) return std::unexpected(err);
  if (o->s_->opts.Configure) o->s_->opts.Configure(*o);
  if (auto err = o->routes()) return std::unexpected(err);
  o->Server().Open();
  return o;
}

void OllamaStandIn::SetGenerateText(std::string text) {
  s_->generate.SetAnswer(GenerateReply::WithText(std::move(text)));
}

void OllamaStandIn::SetGenerate(GenerateScript script) { s_->generate.SetScript(std::move(script)); }

void OllamaStandIn::QueueGenerate(std::vector<GenerateReply> replies) { s_->generate.Queue(std::move(replies)); }

void OllamaStandIn::ResetGenerate() { s_->generate.Reset(); }

// Echoes the first twelve words of the prompt, with white space folded to single spaces. With any
// format set, the text is wrapped as {"answer": ...}; a schema's own fields are not consulted.
std::string OllamaStandIn::DefaultAnswer(const GenerateCall& call) {
  auto ws = core::Fields(call.Prompt);
  if (ws.size() > 12) ws.resize(12);
  std::string text = "Stand-in answer: " + core::JoinStrings(ws, " ");
  if (call.Format.empty()) return text;
  Value v = Value::NewRecord();
  v.Set("answer", text);
  return encode(v);
}

// Returns a copy, so the caller can read it while handlers go on recording calls.
std::vector<OllamaStandIn::GenerateCall> OllamaStandIn::GenerateCalls() const {
  std::lock_guard lock(s_->mu);
  return s_->calls;
}

std::vector<std::string> OllamaStandIn::Installed() const {
  std::lock_guard lock(s_->mu);
  std::vector<std::string> out;
  for (const auto& m : s_->installed) out.push_back(m.Name);
  return out;
}

std::vector<std::string> OllamaStandIn::Loaded() const {
  std::lock_guard lock(s_->mu);
  // Expired models are removed even in this const method, since s_ points to a State that is not
  // const.
  s_->dropExpired();
  std::vector<std::string> out;
  for (const auto& [name, _] : s_->loaded) out.push_back(name);
  return out;
}

// Replaces a model of the same name whatever its case, so find never has two candidates to choose
// from. The name is stored as given and should include its tag.
void OllamaStandIn::Install(Model m) {
  std::lock_guard lock(s_->mu);
  if (m.ModifiedAt.IsZero()) m.ModifiedAt = core::Now();
  std::erase_if(s_->installed, [&](const Model& x) { return core::EqualFold(x.Name, m.Name); });
  s_->installed.push_back(std::move(m));
}

namespace {

// Decodes a request body as Ollama does (Go's json.Decoder into the record):
// an empty body is "missing request body".
template <class T>
std::optional<Reply> decodeRequest(const std::string& body, T& into) {
  json::Decoder dec(body);
  core::Error err = dec.Decode(into);
  // Tested before the general case, because ErrEOF is an error too and would otherwise be reported
  // in its own words. A nullopt result means the record was filled.
  if (err.Is(json::ErrEOF)) return OllamaError(400, "missing request body");
  if (err) return OllamaError(400, err.message());
  return std::nullopt;
}

// The fields shared by a streamed line, the final line and a reply in one piece; callers add the
// done reason and metrics to the last.
Value generateLine(const std::string& model, std::string_view response, bool done) {
  Value v = Value::NewRecord();
  v.Set("model", model);
  v.Set("created_at", core::Now().UTC().FormatRFC3339Nano());
  v.Set("response", std::string(response));
  v.Set("done", done);
  return v;
}

// Invents timings from the counts: 1 ms per prompt token, 20 ms per generated token, 1 ms for
// loading and 1 ms on top. For 10 and 5 tokens that is 10 ms + 100 ms + 2 ms, a total of 112000000
// ns. Counts and durations of zero are left out.
void addMetrics(Value& v, int64_t promptCount, int64_t evalCount, int64_t evalDurationNanos) {
  int64_t ms = 1000000;
  int64_t promptDur = promptCount * ms;
  // A negative duration means none was scripted; zero is taken as given.
  int64_t evalDur = evalDurationNanos >= 0 ? evalDurationNanos : evalCount * 20 * ms;
  v.Set("total_duration", promptDur + evalDur + 2 * ms);
  v.Set("load_duration", ms);
  if (promptCount > 0) v.Set("prompt_eval_count", promptCount);
  if (promptDur > 0) v.Set("prompt_eval_duration", promptDur);
  if (evalCount > 0) v.Set("eval_count", evalCount);
  if (evalDur > 0) v.Set("eval_duration", evalDur);
}

}  // namespace

// The handlers of the routes, in the order they are registered. A route
// answered from the recorded request alone is added with simple, one that
// writes its reply itself (a stream) with add.
struct OllamaStandIn::RouteTable {
  using Answer = std::function<Reply(const RecordedRequest&)>;
  // Handlers wait here instead of being registered at once, so that routes can wrap some of them
  // first.
  std::vector<std::pair<std::string, RecordedHandler>> entries;

  void add(const char* route, RecordedHandler h) { entries.emplace_back(route, std::move(h)); }
  void simple(const char* route, Answer fn) {
    entries.emplace_back(route, [fn = std::move(fn)](const RecordedRequest& rec, httpserver::ResponseWriter&,
                                                     httpserver::Request&) -> std::optional<Reply> { return fn(rec); });
  }
  // simple as a function of its own, for a group's handlers.
  auto simpleAdder() {
    // The returned function keeps a pointer to this table, so it must not outlive it.
    return [this](const char* route, Answer fn) { simple(route, std::move(fn)); };
  }
};

// The service's own routes: that it runs, and its version.
void OllamaStandIn::serviceRoutes(RouteTable& table) {
  auto simple = table.simpleAdder();

  simple(kRoot, [](const RecordedRequest&) { return Reply::Text("Ollama is running"); });
  simple(kVersionRoute,
         [](const RecordedRequest&) { return jsonUTF8(200, fmt::format("{{\"version\":\"{}\"}}", kVersion)); });
}

// What is installed and what is loaded.
void OllamaStandIn::modelListRoutes(RouteTable& table) {
  State& s = *s_;
  auto simple = table.simpleAdder();

  simple(kTags, [&s](const RecordedRequest&) {
    std::lock_guard lock(s.mu);
    std::vector<Model> models = s.installed;
    // Newest first; the stable sort keeps models of equal time in their installed order.
    std::stable_sort(models.begin(), models.end(),
                     [](const Model& a, const Model& b) { return b.ModifiedAt.Before(a.ModifiedAt); });
    Value list = Value::NewArray();
    for (const auto& m : models) {
      Value e = Value::NewRecord();
      e.Set("name", m.Name);
      e.Set("model", m.Name);
      e.Set("modified_at", m.ModifiedAt.Local().FormatRFC3339Nano());
      e.Set("size", m.Size);
      e.Set("digest", digestOf(m));
      e.Set("details", detailsOf(m, true));
      if (!m.Capabilities.empty()) {
        Value caps = Value::NewArray();
        for (const auto& c : m.Capabilities) caps.Append(c);
        e.Set("capabilities", caps);
      }
      list.Append(std::move(e));
    }
    Value out = Value::NewRecord();
    out.Set("models", std::move(list));
    return jsonUTF8(200, encode(out));
  });

  simple(kPs, [&s](const RecordedRequest&) {
    std::lock_guard lock(s.mu);
    // Must come before the rows are gathered, or models past their keep-alive would still be
    // listed.
    s.dropExpired();
    std::vector<std::pair<core::Time, Model>> rows;
    for (const auto& [name, expires] : s.loaded) {
      // A loaded name that is no longer installed is passed over.
      if (auto m = s.find(name)) rows.emplace_back(expires, *m);
    }
    // The model that stays loaded longest comes first.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return b.first.Before(a.first); });
    Value list = Value::NewArray();
    for (const auto& [expires, m] : rows) {
      Value e = Value::NewRecord();
      e.Set("name", m.Name);
      e.Set("model", m.Name);
      e.Set("size", m.Size + 1000000000ULL);
      e.Set("digest", digestOf(m));
      e.Set("details", detailsOf(m, false));
      e.Set("expires_at", expires.Local().FormatRFC3339Nano());
      e.Set("size_vram", 0);
      // touch writes both maps under the same key; for a name without an entry, operator[] would
      // add one with 0.
      e.Set("context_length", s.loadedCtx[m.Name]);
      list.Append(std::move(e));
    }
    Value out = Value::NewRecord();
    out.Set("models", std::move(list));
    return jsonUTF8(200, encode(out));
  });
}

// Embeddings: /api/embed and the legacy /api/embeddings.
void OllamaStandIn::embeddingRoutes(RouteTable& table) {
  State& s = *s_;
  auto simple = table.simpleAdder();

  simple(kEmbed, [&s](const RecordedRequest& rec) {
    EmbedRequest req;
    if (auto bad = decodeRequest(rec.Body, req)) return *bad;
    std::vector<std::string> inputs;
    // A lone empty string counts as no input, like null: the model is loaded and the list of
    // embeddings is empty. An empty string inside an array is embedded like any other text.
    if (req.Input.IsString()) {
      if (!req.Input.String().empty()) inputs.push_back(req.Input.String());
    } else if (req.Input.IsArray()) {
      for (const Value& e : req.Input.Items()) {
        if (!e.IsString()) return OllamaError(400, "invalid input type");
        inputs.push_back(e.String());
      }
    } else if (!req.Input.IsNull()) {
      return OllamaError(400, "invalid input type");
    }
    auto keep = parseKeepAlive(req.KeepAlive);
    if (!keep) return OllamaError(400, keep.error().message());
    if (req.Model.empty()) return OllamaError(400, "model is required");
    // Held to the end of the handler, hashing included, so embed calls are computed one at a time.
    std::lock_guard lock(s.mu);
    auto m = s.find(req.Model);
    if (!m) return OllamaError(404, fmt::format("model {} not found, try pulling it first", core::Quote(req.Model)));
    EmbedResponse out;
    out.Model = req.Model;
    // 1024 is used when the model states no positive embedding length.
    size_t dim = static_cast<size_t>(m->EmbeddingLength > 0 ? m->EmbeddingLength : 1024);
    int64_t tokens = 0;
    for (const auto& text : inputs) {
      std::string used = text;
      auto ws = core::Fields(text);
      // The limit is measured in words: with a context of 8192, a text of 9000 words keeps its
      // first 8192, or is refused if truncate is false.
      if (m->ContextLength > 0 && static_cast<int64_t>(ws.size()) > m->ContextLength) {
        if (req.Truncate.has_value() && !*req.Truncate)
          return OllamaError(400, "the input length exceeds the context length");
        ws.resize(static_cast<size_t>(m->ContextLength));
        used = core::JoinStrings(ws, " ");
      }
      // At least one per text, plus two: "hello world" counts 4 and an empty string 3.
      tokens += std::max<int64_t>(1, static_cast<int64_t>(ws.size())) + 2;
      std::vector<float> v = HashEmbed(used, dim);
      // The start of a unit vector is usually shorter than unit length, so a shortened vector is
      // scaled again. One whose kept part is all zero stays so, to avoid dividing by zero.
      if (req.Dimensions > 0 && static_cast<size_t>(req.Dimensions) < v.size()) {
        v.resize(static_cast<size_t>(req.Dimensions));
        double sq = 0;
        for (float x : v) sq += static_cast<double>(x) * x;
        if (sq > 0) {
          float len = static_cast<float>(std::sqrt(sq));
          for (float& x : v) x /= len;
        }
      }
      out.Embeddings.push_back(std::move(v));
    }
    // Comes after the last refusal, so a refused request neither loads the model nor extends its
    // time.
    s.touch(*m, *keep, m->ContextLength);
    if (!inputs.empty()) {
      out.PromptEvalCount = tokens;
      out.LoadDuration = 1000000;
      // 1 ms for loading plus 0.1 ms per token, in nanoseconds: 4 tokens give 1400000.
      out.TotalDuration = 1000000 + tokens * 100000;
    }
    std::string body;
    (void)json::AppendMarshal(body, out);
    return jsonUTF8(200, std::move(body));
  });

  simple(kEmbeddings, [&s](const RecordedRequest& rec) {
    EmbeddingRequest req;
    if (auto bad = decodeRequest(rec.Body, req)) return *bad;
    auto keep = parseKeepAlive(req.KeepAlive);
    if (!keep) return OllamaError(400, keep.error().message());
    std::lock_guard lock(s.mu);
    auto m = s.find(req.Model);
    // This route has no check of its own for an empty model name; find rejects it, so it ends here
    // as not found.
    if (!m) return OllamaError(404, fmt::format("model {} not found, try pulling it first", core::Quote(req.Model)));
    s.touch(*m, *keep, m->ContextLength);
    EmbeddingResponse out;
    // The vector is not scaled to unit length here, unlike in the embed route. An empty prompt
    // just loads the model and returns an empty vector.
    if (!req.Prompt.empty())
      out.Embedding = HashFeatures(req.Prompt, static_cast<size_t>(m->EmbeddingLength > 0 ? m->EmbeddingLength : 1024));
    std::string body;
    (void)json::AppendMarshal(body, out);
    return jsonUTF8(200, std::move(body));
  });
}

// Generation, streamed or in one piece, and loading or unloading a model
// by an empty prompt.
void OllamaStandIn::generateRoutes(RouteTable& table) {
  State& s = *s_;
  using httpserver::Request;
  using httpserver::ResponseWriter;

  table.add(
      kGenerate, [&s](const RecordedRequest& rec, ResponseWriter& w, Request& r) -> std::optional<Reply> {
        GenerateRequest req;
        if (auto bad = decodeRequest(rec.Body, req)) return *bad;
        if (req.Model.empty()) return OllamaError(400, "model is required");
        auto keep = parseKeepAlive(req.KeepAlive);
        if (!keep) return OllamaError(400, keep.error().message());
        // Holds one of three forms for the script: empty for no format, "json", or the schema
        // encoded again as JSON text. An empty string in the request counts as no format.
        std::string format;
        if (!req.Format.Bytes.empty() && req.Format.Bytes != "null") {
          Value f;
          (void)json::Unmarshal(req.Format.Bytes, f);
          if (f.IsString() && f.String() == "json") {
            format = "json";
          } else if (f.IsObject()) {
            format = EncodeJSON(f);
          } else if (!(f.IsString() && f.String().empty())) {
            return OllamaError(400, "invalid format: expected \"json\" or a valid JSON schema");
          }
        }
        // Carries the request's context, so a script that blocks can notice that the client has
        // gone.
        GenerateCall call{req.Model, req.System, req.Prompt, format, req.Options, req.Stream.value_or(true),
                          r.Context()};
        GenerateReply reply;
        std::optional<Model> model;
        {
          std::lock_guard lock(s.mu);
          // Recorded before the model is looked up, so refused calls and calls that only load a
          // model appear in GenerateCalls too.
          s.calls.push_back(call);
          model = s.find(req.Model);
          if (!model) return OllamaError(404, fmt::format("model '{}' not found", req.Model));
          if (model->Embedding)
            return OllamaError(400, fmt::format("{} does not support generate", core::Quote(req.Model)));
          int64_t ctx = 4096;
          if (const Value* n = req.Options.Find("num_ctx"); n && n->IsNumber()) ctx = n->Int64();
          // Neither prompt nor images: only the loaded state changes, no script runs, and the
          // reply is a single object even if streaming was asked for.
          if (req.Prompt.empty() && req.Images.empty()) {
            // The outer value is the parse result and the inner one the optional, so only an
            // explicit zero is reported as "unload".
            bool unload = keep->has_value() && **keep == core::Duration(0);
            s.touch(*model, *keep, ctx);
            Value v = generateLine(req.Model, "", true);
            v.Set("done_reason", unload ? "unload" : "load");
            return jsonUTF8(200, encode(v));
          }
          s.touch(*model, *keep, ctx);
        }
        // The script runs outside the lock, so a script that blocks (a
        // stalled model) holds up its own call only; the call was recorded
        // above, in arrival order, before its script runs.
        reply = s.next(call);
        // A scripted failure is answered before any header is written, so it can still set the
        // HTTP status.
        if (reply.Status != 0) return OllamaError(reply.Status, reply.Error);
        // Scripted pieces take precedence over Text and are sent exactly as divided.
        std::vector<std::string> pieces = reply.Pieces.empty() ? SplitPieces(reply.Text) : reply.Pieces;
        std::string doneReason = reply.DoneReason;
        // Each piece counts as one token: with five pieces and num_predict 3, three are sent and
        // the reason becomes "length". Zero or a negative number sets no limit.
        if (const Value* n = req.Options.Find("num_predict");
            n && n->IsNumber() && n->Int64() > 0 && static_cast<int64_t>(pieces.size()) > n->Int64()) {
          pieces.resize(static_cast<size_t>(n->Int64()));
          doneReason = "length";
        }
        // A negative scripted count means "work it out". The generated count uses the pieces left
        // after the cut above, so three pieces count as 4.
        int64_t promptCount =
            reply.PromptEvalCount >= 0 ? reply.PromptEvalCount : wordCount(req.System) + wordCount(req.Prompt) + 1;
        int64_t evalCount = reply.EvalCount >= 0 ? reply.EvalCount : static_cast<int64_t>(pieces.size()) + 1;
        if (!call.Stream) {
          // Nothing has been sent in this mode, so an error meant for mid-stream becomes a plain
          // status 500.
          if (!reply.StreamError.empty()) return OllamaError(500, reply.StreamError);
          std::string text;
          for (const auto& p : pieces) text += p;
          Value v = generateLine(req.Model, text, true);
          v.Set("done_reason", doneReason);
          addMetrics(v, promptCount, evalCount, reply.EvalDurationNanos);
          return jsonUTF8(200, encode(v));
        }
        // From here on the status is fixed at 200 and the handler writes the reply itself; it
        // returns nullopt so that no second reply follows.
        w.Headers().Set("Content-Type", "application/x-ndjson");
        w.WriteHeader(200);
        size_t sendable = pieces.size();
        // Holds the last piece back for the final line. With a stream error there is no final
        // line, so every piece is sent on its own.
        if (reply.LastPieceInFinal && sendable > 0 && reply.StreamError.empty()) --sendable;
        for (size_t i = 0; i < sendable; ++i) {
          // An interrupted wait, or a failed write or flush below, ends the stream without a final
          // line.
          if (reply.PieceDelay.count() > 0 && core::Sleep(r.Context(), reply.PieceDelay)) return std::nullopt;
          if (w.Write(encode(generateLine(req.Model, pieces[i], false)) + "\n") || w.Flush()) return std::nullopt;
        }
        // After the pieces, the failure can only be told as a line of its own, and no line with
        // done set to true follows.
        if (!reply.StreamError.empty()) {
          (void)w.Write(errorBody(reply.StreamError) + "\n");
          return std::nullopt;
        }
        // Fewer sendable pieces than pieces means one was held back, and it travels here;
        // otherwise the final text is empty.
        Value done = generateLine(req.Model, sendable < pieces.size() ? pieces.back() : "", true);
        done.Set("done_reason", doneReason);
        addMetrics(done, promptCount, evalCount, reply.EvalDurationNanos);
        (void)w.Write(encode(done) + "\n");
        return std::nullopt;
      });
}

// Fetching a model (pull, with progress lines) and removing one.
void OllamaStandIn::modelStoreRoutes(RouteTable& table) {
  State& s = *s_;
  using httpserver::Request;
  using httpserver::ResponseWriter;
  auto simple = table.simpleAdder();

  table.add(kPull, [&s](const RecordedRequest& rec, ResponseWriter& w, Request& r) -> std::optional<Reply> {
    PullRequest req;
    if (auto bad = decodeRequest(rec.Body, req)) return *bad;
    std::string raw = req.Model.empty() ? req.Name : req.Model;
    auto name = normaliseName(raw);
    if (!name) return OllamaError(400, "invalid model name");
    std::optional<Model> found;
    bool present = false;
    {
      std::lock_guard lock(s.mu);
      // The match is copied out, so the rest of the handler needs no lock while it builds lines.
      // If several entries match, the last one wins.
      for (const auto& m : s.opts.Pullable) {
        if (core::EqualFold(m.Name, *name)) found = m;
      }
      present = s.find(*name).has_value();
    }
    // The progress lines; the last is "success" or an error.
    std::vector<std::string> lines;
    auto status = [&lines](std::string st) {
      Value v = Value::NewRecord();
      v.Set("status", std::move(st));
      lines.push_back(encode(v));
    };
    auto layer = [&lines](const std::string& digest, uint64_t total, uint64_t completed) {
      Value v = Value::NewRecord();
      v.Set("status", "pulling " + digest.substr(0, 12));
      v.Set("digest", "sha256:" + digest);
      // Zero values are left out, so the first line of a new download has a total but no completed
      // count.
      if (total) v.Set("total", total);
      if (completed) v.Set("completed", completed);
      lines.push_back(encode(v));
    };
    status("pulling manifest");
    bool ok = found.has_value();
    if (ok) {
      std::string weights = digestOf(*found);
      std::string params = core::SHA256Hex(found->Name + "/params");
      // A model already installed shows its layers complete at once; a new one shows its weights
      // at nothing, half and full size.
      if (present) {
        layer(weights, found->Size, found->Size);
        layer(params, 68, 68);
      } else {
        layer(weights, found->Size, 0);
        layer(weights, found->Size, found->Size / 2);
        layer(weights, found->Size, found->Size);
        layer(params, 68, 68);
      }
      status("verifying sha256 digest");
      status("writing manifest");
      status("success");
    } else {
      lines.push_back(errorBody("pull model manifest: file does not exist"));
    }
    // The model is installed before any progress line is sent, so it is already listed when the
    // client reads "success", and a client that leaves midway does not undo the pull.
    if (ok) {
      Model m = *found;
      // Installed under the name the caller used, with its tag, rather than the spelling in the
      // pullable list.
      m.Name = *name;
      m.ModifiedAt = core::Now();
      std::lock_guard lock(s.mu);
      std::erase_if(s.installed, [&](const Model& x) { return core::EqualFold(x.Name, m.Name); });
      s.installed.push_back(std::move(m));
    }
    // In one piece a failure can have status 500; streamed, the same failure arrives under status
    // 200 as the last line.
    if (!req.Stream.value_or(true)) {
      if (!ok) return OllamaError(500, "pull model manifest: file does not exist");
      return jsonUTF8(200, "{\"status\":\"success\"}");
    }
    w.Headers().Set("Content-Type", "application/x-ndjson");
    w.WriteHeader(200);
    for (size_t i = 0; i < lines.size(); ++i) {
      // The delay falls between lines, so the first is sent at once.
      if (i > 0 && s.opts.PullStepDelay.count() > 0 && core::Sleep(r.Context(), s.opts.PullStepDelay))
        return std::nullopt;
      if (w.Write(lines[i] + "\n") || w.Flush()) return std::nullopt;
    }
    return std::nullopt;
  });

  simple(kDelete, [&s](const RecordedRequest& rec) {
    DeleteRequest req;
    if (auto bad = decodeRequest(rec.Body, req)) return *bad;
    std::string raw = req.Model.empty() ? req.Name : req.Model;
    // A malformed name is a 400 and a well-formed but unknown one a 404, so the name is checked
    // before the lookup.
    if (!normaliseName(raw)) return OllamaError(400, fmt::format("name {} is invalid", core::Quote(raw)));
    std::lock_guard lock(s.mu);
    auto m = s.find(raw);
    if (!m) return OllamaError(404, fmt::format("model '{}' not found", raw));
    // m is a copy, so its name can still be used after the entry is erased.
    std::erase_if(s.installed, [&](const Model& x) { return x.Name == m->Name; });
    s.loaded.erase(m->Name);
    Reply out;
    out.Status = 200;
    return out;
  });
}

// Registers every group's routes, the model routes timed and delayed as the
// options say, and the known paths' answer to other methods.
core::Error OllamaStandIn::routes() {
  State& s = *s_;
  using httpserver::Request;
  using httpserver::ResponseWriter;

  RouteTable table;
  serviceRoutes(table);
  modelListRoutes(table);
  embeddingRoutes(table);
  generateRoutes(table);
  modelStoreRoutes(table);

  // The model routes take the configured time to answer, and the time their
  // handlers run is summed for ModelTime.
  for (auto& [route, h] : table.entries) {
    if (route != kEmbed && route != kGenerate) continue;
    // Copied to a bool, so the wrapper does not depend on the table, which ends with this
    // function.
    const bool embed = route == kEmbed;
    // The old handler is moved into the wrapper before the wrapper takes its place in the table.
    h = [&s, embed, inner = std::move(h)](const RecordedRequest& rec, ResponseWriter& w,
                                          Request& r) -> std::optional<Reply> {
      // Started before the delay and the BeforeEmbed hook, so ModelTime includes both, as well as
      // the time spent streaming.
      const auto began = std::chrono::steady_clock::now();
      std::chrono::nanoseconds delay = s.opts.GenerateDelay;
      if (embed) {
        // The body is parsed here only to count the texts: an array counts its items, another
        // value counts as one, and a missing input or unreadable body as none. With EmbedDelay 10
        // ms and 2 ms per text, three texts wait 16 ms.
        auto v = ParseJSONExact(rec.Body);
        const Value* in = v ? v->Find("input") : nullptr;
        const int64_t texts = in == nullptr ? 0 : in->IsArray() ? static_cast<int64_t>(in->Items().size()) : 1;
        delay = s.opts.EmbedDelay + s.opts.EmbedDelayPerText * texts;
      }
      // Runs without mu, so a hook that blocks holds up only its own request.
      if (embed && s.opts.BeforeEmbed) s.opts.BeforeEmbed(rec.Body, r.Context());
      // The result is ignored: even if the wait is cut short, the handler still runs and its time
      // is counted.
      if (delay.count() > 0) (void)core::Sleep(r.Context(), delay);
      std::optional<Reply> out = inner(rec, w, r);
      s.modelNanos += (std::chrono::steady_clock::now() - began).count();
      return out;
    };
  }
  for (auto& [route, h] : table.entries) {
    // Registration moves the handlers out of the table, so the wrapping above has to be finished
    // first.
    if (auto err = handle(route, std::move(h))) return err;
  }
  // Known paths under other methods: gin's 405 text.
  for (const char* path : {"/api/version", "/api/tags", "/api/ps", "/api/embed", "/api/embeddings", "/api/generate",
                           "/api/pull", "/api/delete"}) {
    if (auto err = handle(path, [](const RecordedRequest&, ResponseWriter&, Request&) -> std::optional<Reply> {
          return Reply::Text("405 method not allowed", 405);
        })) {
      return err;
    }
  }
  return {};
}

}  // namespace vemo::demo
