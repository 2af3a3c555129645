/*
 * Turns rulebook JSON into a checked Policy and answers per-question lookups against it. Decoding
 * looks at the raw keys first, then reads the typed record, then settles layout and mode, and
 * validates values last. Two mode readers exist side by side: the one for answering falls back to
 * guided on unknown text, the one for storing refuses it. Nothing here keeps state or touches
 * files, so results depend on the arguments alone.
 */
#include "internal/learning/policy.h"

#include <array>

#include "internal/core/quote.h"
#include "internal/core/strings.h"

namespace vemo::learning {

namespace {

// Keys whose absence or null makes a stored rulebook unreadable, in the
// order they are checked.
constexpr std::array<std::string_view, 8> kRequiredKeys = {
    "version",   "global_keywords", "phrase_filters", "top_k",
    "min_score", "lesson_top_k",    "max_retries",    "synthesis_rules",
};

// Keys that layout 1 added; a layout-1 record must carry each (null passes).
constexpr std::array<std::string_view, 4> kLayoutOneKeys = {
    "evidence_mode",
    "use_llm_router",
    "propose_on_correction",
    "skip_judge_above",
};

// Shared by the lenient and the storing mode reader, so " Strict " folds to "strict" in both.
std::string lowerTrimmed(std::string_view mode) { return core::ToLower(core::TrimSpace(mode)); }

}  // namespace

std::string Policy::NormalizedEvidenceMode() const {
  std::string mode = lowerTrimmed(EvidenceMode);
  if (mode == evidenceModeStrict || mode == evidenceModeOpen) return mode;
  return std::string(evidenceModeGuided);
}

bool Policy::AllowsDerivedKnowledge() const { return NormalizedEvidenceMode() != evidenceModeStrict; }

// Matching ignores word boundaries: with the default keywords, "Uncommon birds" is global because
// it contains "common". Absent keywords match nothing.
bool Policy::MatchGlobal(std::string_view query) const {
  if (!GlobalKeywords) return false;
  const std::string q = core::ToLower(query);
  for (const std::string& keyword : *GlobalKeywords) {
    if (core::Contains(q, core::ToLower(keyword))) return true;
  }
  return false;
}

// Pairs from all matching phrases merge into one map. With the defaults, "quotes from the website"
// contains both "from the web" and "from the website"; both give source_type "web", so one pair
// comes out.
std::map<std::string, std::string> Policy::DeriveFilters(std::string_view query) const {
  std::map<std::string, std::string> out;
  if (!PhraseFilters) return out;
  const std::string q = core::ToLower(query);
  for (const auto& [phrase, pairs] : *PhraseFilters) {
    if (!core::Contains(q, core::ToLower(phrase))) continue;
    for (const auto& [field, value] : pairs) out.insert_or_assign(field, value);
  }
  return out;
}

Policy DefaultPolicy() {
  Policy p;
  // Set explicitly because the struct's own default is 0, which a later decode would take for the
  // old layout and flag for rewriting.
  p.SchemaVersion = policySchemaVersion;
  p.Version = 1;
  p.EvidenceMode = evidenceModeGuided;
  p.GlobalKeywords = std::vector<std::string>{
      "across all", "all books", "themes", "compare", "overall", "in general", "summarize everything", "common",
  };
  p.UseLLMRouter = true;
  p.PhraseFilters = PhraseFilterMap{
      {"from the website", {{"source_type", "web"}}},
      {"from the web", {{"source_type", "web"}}},
      {"in the books", {{"source_type", "book"}}},
      {"from the books", {{"source_type", "book"}}},
  };
  p.TopK = 6;
  p.MinScore = 0.35;
  p.LessonTopK = 4;
  p.MaxRetries = 2;
  p.ProposeOnCorrection = true;
  p.SkipJudgeAbove = 0.6;
  p.SynthesisRules = std::vector<std::string>{
      "Cite sources inline as [1], [2] matching the provided passages.",
      "Never answer a comparison question from a single source.",
      "If the retrieved passages do not contain the answer, say so plainly instead of guessing.",
      "Prefer concise answers; expand only when the question demands it.",
  };
  return p;
}

// Only the mode differs from the default, which is enough to make AllowsDerivedKnowledge false.
Policy strictFallbackPolicy() {
  Policy p = DefaultPolicy();
  p.EvidenceMode = evidenceModeStrict;
  return p;
}

core::Result<std::string> normalizePersistedEvidenceMode(std::string_view mode, bool allowEmpty) {
  std::string m = lowerTrimmed(mode);
  if (m == evidenceModeStrict || m == evidenceModeOpen || m == evidenceModeGuided) return m;
  // Empty text is acceptable only where the caller says so: "" gives "guided" with allowEmpty and
  // an error without it, while "grounded" is converted in both cases.
  if (m == "grounded" || (m.empty() && allowEmpty)) return std::string(evidenceModeGuided);
  return std::unexpected(core::Errorf("policy has invalid evidence_mode {}", core::Quote(mode)));
}

// An empty Error means the record passed. Zero is refused for top_k but allowed for lesson_top_k
// and max_retries.
core::Error validatePolicyValues(const Policy& p) {
  if (p.Version <= 0) return core::NewError("policy version must be positive");
  if (!p.GlobalKeywords || !p.PhraseFilters || !p.SynthesisRules) {
    return core::NewError("policy collections must be arrays or objects, not null");
  }
  if (p.TopK <= 0) return core::NewError("policy top_k must be positive");
  if (p.LessonTopK < 0 || p.MaxRetries < 0) return core::NewError("policy counts must not be negative");
  // Written so that NaN fails too.
  auto inUnit = [](double v) { return v >= 0 && v <= 1; };
  if (!inUnit(p.MinScore) || !inUnit(p.SkipJudgeAbove)) {
    return core::NewError("policy score thresholds must be between 0 and 1");
  }
  return {};
}

// Modes are compared as text, so both sides need the canonical spelling first. A field added to
// Policy must be added here too, or a change to it alone counts as no change and UpdateIfChanged
// does not save it.
bool samePolicyValues(const Policy& a, const Policy& b) {
  return a.EvidenceMode == b.EvidenceMode && a.GlobalKeywords == b.GlobalKeywords && a.UseLLMRouter == b.UseLLMRouter &&
         a.PhraseFilters == b.PhraseFilters && a.TopK == b.TopK && a.MinScore == b.MinScore &&
         a.LessonTopK == b.LessonTopK && a.MaxRetries == b.MaxRetries &&
         a.ProposeOnCorrection == b.ProposeOnCorrection && a.SkipJudgeAbove == b.SkipJudgeAbove &&
         a.SynthesisRules == b.SynthesisRules;
}

core::Result<persistedPolicy> decodePersistedPolicy(std::string_view raw) {
  // The raw map keeps a missing key, a null and a real value apart, which the typed record cannot
  // do for plain numbers and flags. The optional stays empty when the whole document is null.
  std::optional<std::map<std::string, core::json::RawMessage>> fields;
  if (core::Error err = core::json::Unmarshal(raw, fields)) return std::unexpected(err);
  if (!fields) return std::unexpected(core::NewError("policy must be a JSON object, not null"));
  auto isNull = [](const core::json::RawMessage& v) { return core::TrimSpace(v.Bytes) == "null"; };

  for (std::string_view key : kRequiredKeys) {
    auto it = fields->find(std::string(key));
    if (it == fields->end()) return std::unexpected(core::Errorf("policy is missing {}", core::Quote(key)));
    if (isNull(it->second)) {
      return std::unexpected(core::Errorf("policy field {} must not be null", core::Quote(key)));
    }
  }
  auto schema = fields->find("schema_version");
  const bool hasSchema = schema != fields->end();
  if (hasSchema && isNull(schema->second)) {
    return std::unexpected(core::NewError("policy schema version must be an integer, not null"));
  }

  Policy p;
  if (core::Error err = core::json::Unmarshal(raw, p)) return std::unexpected(err);
  // The layout is what "schema_version" says, and 0 when the key is absent
  // (a differently cased key may have filled the field while decoding).
  if (!hasSchema) p.SchemaVersion = 0;
  if (p.SchemaVersion != 0 && p.SchemaVersion != policySchemaVersion) {
    return std::unexpected(core::Errorf("unsupported policy schema version {}", p.SchemaVersion));
  }
  // Taken before SchemaVersion is overwritten below, since the mode check and needsRewrite both
  // depend on the layout that was stored.
  const bool layoutZero = p.SchemaVersion == 0;
  if (!layoutZero) {
    for (std::string_view key : kLayoutOneKeys) {
      if (!fields->contains(std::string(key))) {
        return std::unexpected(core::Errorf("policy schema {} is missing {}", p.SchemaVersion, core::Quote(key)));
      }
    }
  }
  auto mode = normalizePersistedEvidenceMode(p.EvidenceMode, layoutZero);
  if (!mode) return std::unexpected(mode.error());

  persistedPolicy out;
  // Must compare before the canonical mode is moved into p. A layout-1 record with "Guided" needs
  // a rewrite, one with "guided" does not, and a layout-0 record needs it whatever its mode.
  out.needsRewrite = layoutZero || *mode != p.EvidenceMode;
  p.SchemaVersion = policySchemaVersion;
  p.EvidenceMode = std::move(*mode);
  if (core::Error err = validatePolicyValues(p)) return std::unexpected(err);
  out.policy = std::move(p);
  return out;
}

}  // namespace vemo::learning
