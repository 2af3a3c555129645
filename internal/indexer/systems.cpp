/*
 * Sorts documents into named knowledge systems by comparing a document's vector with one vector
 * per system, and turns to the language model when no system is close enough. The registry is
 * loaded from systems.json, gains its vectors on the first full classification, and is saved again
 * when the model invents a system. One mutex guards the definitions and the file operations; the
 * methods ending in Locked expect the caller to hold it already. Replies that merely echo a
 * template are filtered out before they can become systems.
 */
#include "internal/indexer/systems.h"

#include <array>
#include <cmath>

#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/indexer/indexer.h"
#include "internal/llm/llm.h"
#include "internal/persist/persist.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/file.h"

namespace vemo::indexer {
namespace {

struct systemsFile {
  std::vector<SystemDef> Systems;
};

struct classifyReply {
  std::string System;
  std::string Description;
};

}  // namespace
}  // namespace vemo::indexer

namespace vemo::core::json {
// The vector is left out of the JSON, so systems read from disk start without one and are embedded
// again after each load.
template <>
struct Record<vemo::indexer::SystemDef> {
  using T = vemo::indexer::SystemDef;
  static constexpr std::string_view Name = "SystemDef";
  static auto Fields() { return std::tuple{Field("name", &T::Name), Field("description", &T::Description)}; }
};
template <>
struct Record<vemo::indexer::systemsFile> {
  using T = vemo::indexer::systemsFile;
  static constexpr std::string_view Name = "Systems";
  static auto Fields() { return std::tuple{Field("systems", &T::Systems)}; }
};
template <>
struct Record<vemo::indexer::classifyReply> {
  using T = vemo::indexer::classifyReply;
  static constexpr std::string_view Name = "classifyReply";
  static auto Fields() { return std::tuple{Field("system", &T::System), Field("description", &T::Description)}; }
};
}  // namespace vemo::core::json

namespace vemo::indexer {

namespace {

// Inclusive: a score of exactly 0.5 is accepted without asking the model.
constexpr double kClassifyThreshold = 0.5;
constexpr size_t kExcerptBytes = 1200;

constexpr std::array<std::string_view, 16> kPlaceholderWords = {
    "name", "system", "system name", "description", "one sentence", "your answer here", "example", "todo", "tbd",
    "n/a",  "na",     "none",        "null",        "nil",          "unknown",          "string"};

// "<[^<>]*>": a '<' and a later '>' with neither bracket between them.
bool hasAngleSpan(std::string_view v) {
  // Stays set once a '<' is seen. In "<a<b>" the later '<' still forms a valid span with the '>',
  // while a '>' before the first '<' is ignored.
  bool open = false;
  for (char c : v) {
    if (c == '<')
      open = true;
    else if (c == '>' && open)
      return true;
  }
  return false;
}

// "\{\{[^{}]*\}\}": "{{", then no brace, then "}}".
bool hasBraceSpan(std::string_view v) {
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    if (v[i] != '{' || v[i + 1] != '{') continue;
    size_t j = i + 2;
    while (j < v.size() && v[j] != '{' && v[j] != '}') ++j;
    // A failed start moves on by one character, not past the span: "{{{x}}" fails at index 0
    // because a third brace follows, then matches at index 1.
    if (j + 1 < v.size() && v[j] == '}' && v[j + 1] == '}') return true;
  }
  return false;
}

}  // namespace

bool templatePlaceholder(std::string_view value) {
  if (core::TrimSpace(value).empty()) return true;
  if (hasAngleSpan(value) || hasBraceSpan(value)) return true;
  // Compares the whole value, untrimmed, so "name" is rejected but "name service" passes. Callers
  // trim first, or surrounding spaces would hide a match.
  const std::string lower = core::ToLower(value);
  for (std::string_view w : kPlaceholderWords) {
    if (lower == w) return true;
  }
  return false;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  // Vectors of different lengths, as two embedding models may give, count as unrelated instead of
  // being read out of bounds. For {3,4} and {4,3} the result is 24 / (5 * 5) = 0.96.
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  // An all-zero vector has no direction; without this check the division would give NaN, which
  // fails every comparison.
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// A missing or unreadable file gives an empty registry, not an error. No lock is taken because
// nobody else holds the object yet.
std::shared_ptr<Systems> LoadSystems(const std::string& dataDir, std::shared_ptr<llm::Client> llm) {
  std::shared_ptr<Systems> s(new Systems());
  s->path_ = core::filepath::Join(dataDir, "systems.json");
  s->llm_ = std::move(llm);
  // Temporary files of writers killed mid-write; one registry is loaded at
  // start, before anything can write it, so none of them is live.
  (void)persist::RemoveStaleTemps(dataDir, {"systems.json"});
  if (auto raw = platform::ReadFile(s->path_)) {
    systemsFile f;
    (void)core::json::Unmarshal(*raw, f);  // whatever could be decoded is kept
    s->defs_ = std::move(f.Systems);
  }
  return s;
}

// Takes the same lock as saving, so the operations cannot change in the middle of a write.
void Systems::SetFileOps(persist::fileOps ops) {
  std::lock_guard lock(mu_);
  ops_ = std::move(ops);
}

std::vector<SystemDef> Systems::List() const {
  std::lock_guard lock(mu_);
  return defs_;
}

void Systems::saveLocked() {
  systemsFile f{defs_};
  auto bytes = persist::MarshalState(path_, f);
  if (!bytes) return;
  // A failed write leaves the addition in memory only; the old file stays
  // whole because it is replaced only by a rename.
  (void)persist::writeFile(path_, *bytes, 0600, ops_);
}

// A placeholder name drops the whole entry, a placeholder description is only blanked. Duplicates
// are found by exact, case-sensitive comparison; classify does the case-insensitive check before
// it calls this.
void Systems::Add(std::string_view name, std::string_view description) {
  std::string n(core::TrimSpace(name));
  std::string d(core::TrimSpace(description));
  if (templatePlaceholder(n)) return;
  if (templatePlaceholder(d)) d.clear();
  std::lock_guard lock(mu_);
  for (const SystemDef& def : defs_) {
    if (def.Name == n) return;
  }
  // The empty vector marks the system as not yet embedded. Until ensureVecsLocked fills it,
  // CachedMatchOf reports no usable match for the whole registry.
  defs_.push_back(SystemDef{std::move(n), std::move(d), {}});
  saveLocked();
}

void Systems::ensureVecsLocked(const core::Context& ctx) {
  if (!llm_) return;
  for (SystemDef& def : defs_) {
    if (!def.vec.empty()) continue;
    auto v = llm_->Embed(ctx, def.Name + ": " + def.Description);
    // A failed embedding leaves the vector empty, so the next classification tries again and
    // scanLocked skips this system meanwhile.
    if (v && !v->empty()) def.vec = std::move(*v);
  }
}

std::pair<std::string, double> Systems::scanLocked(const std::vector<float>& vec) const {
  std::string best;
  double bestScore = -1;
  bool chosen = false;
  for (const SystemDef& def : defs_) {
    if (def.vec.empty()) continue;
    const double s = cosine(vec, def.vec);
    // Strictly greater, so a tie keeps the earlier system: scores 0.3, 0.7, 0.7 choose the second.
    if (s > bestScore) {
      bestScore = s;
      best = def.Name;
      chosen = true;
    }
  }
  if (!chosen) return {"", 0};
  return {best, bestScore};
}

std::pair<std::string, double> Systems::Classify(const core::Context& ctx, const std::vector<float>& vec) {
  std::lock_guard lock(mu_);
  ensureVecsLocked(ctx);
  return scanLocked(vec);
}

// Never calls the model server. One missing vector makes the answer unusable, since the unembedded
// system might have been the best match.
Systems::CachedMatch Systems::CachedMatchOf(const std::vector<float>& vec) const {
  std::lock_guard lock(mu_);
  for (const SystemDef& def : defs_) {
    if (def.vec.empty()) return {"", 0, false};
  }
  auto [name, score] = scanLocked(vec);
  return {name, score, true};
}

Indexer::PerspectiveMatch Indexer::cachedPerspectiveMatch(const std::vector<float>& vec) const {
  if (!Systems) return {"", 0, false};
  auto m = Systems->CachedMatchOf(vec);
  return {m.name, m.score, m.ok};
}

// Tries the cheapest answer first: stored vectors, then the model. An empty result means no system
// was found.
std::string Indexer::classify(const core::Context& ctx, std::string_view title, std::string_view text,
                              const std::vector<float>& vec) const {
  if (!Systems || vec.empty()) return "";
  // The quick profile neither embeds nor generates, and a score below the threshold gives no
  // system instead of the weak best guess.
  if (Profile == "quick") {
    PerspectiveMatch m = cachedPerspectiveMatch(vec);
    return m.ok && m.score >= kClassifyThreshold ? m.name : "";
  }
  auto [best, score] = Systems->Classify(ctx, vec);
  if (score >= kClassifyThreshold) return best;
  // The closest system despite its low score, returned whenever the model gives nothing usable. It
  // is empty when no system has a vector.
  const std::string fallback = best;
  if (!LLM) return fallback;

  std::vector<std::string> names;
  // List takes the registry's lock itself, and Classify has released it by now. The names are a
  // snapshot that stays fixed during the slow model call.
  for (const SystemDef& def : Systems->List()) names.push_back(def.Name);
  const std::string_view excerpt = core::TruncateAtRuneBoundary(text, kExcerptBytes);
  reportProgress("suggesting_perspective", 0, 1);
  const std::string system =
      "You classify documents into knowledge systems. Reply with JSON only: "
      R"({"system":"<name>","description":"<one sentence — only when inventing a new system>"})";
  const std::string prompt = fmt::format(
      "Known systems: {}\nUser guideline: {}\nDocument {} begins:\n{}\n\nWhich knowledge system does this document "
      "belong to? Prefer an existing system; invent a short new name only if none fits.",
      core::JoinStrings(names, ", "), Guideline, core::Quote(title), excerpt);
  auto reply = LLM->PlumbingGenerate(ctx, system, prompt, true);
  // A cancelled job must not add a system, even if a reply arrived.
  if (!reply || ctx.Done()) return fallback;
  reportProgress("suggesting_perspective", 1, 1);

  classifyReply parsed;
  if (core::json::Unmarshal(core::TrimSpace(*reply), parsed) || parsed.System.empty()) return fallback;
  std::string name(core::TrimSpace(parsed.System));
  std::string description(core::TrimSpace(parsed.Description));
  if (templatePlaceholder(name)) return fallback;
  if (templatePlaceholder(description)) description.clear();
  for (const std::string& known : names) {
    // Returns the registered spelling, so a reply of "networking" does not create a second system
    // beside "Networking".
    if (core::EqualFold(known, name)) return known;
  }
  Systems->Add(name, description);
  report("new system detected: {} — {}", name, description);
  return name;
}

}  // namespace vemo::indexer
