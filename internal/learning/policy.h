// The rulebook: one version of the person's answering rules (evidence mode,
// routing keywords, phrase filters, retrieval counts and thresholds, writing
// preferences), its built-in default, its JSON form, the decoding and
// validation of a stored rulebook, and the two per-question derivations
// (MatchGlobal, DeriveFilters).
//
// Policy is a plain value: every holder works on its own copy and the
// methods only read it. The free functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vemo::learning {

// The current layout of a stored rulebook; layout 0 is read and migrated.
inline constexpr int64_t policySchemaVersion = 1;

// The evidence modes in their canonical spelling.
inline constexpr std::string_view evidenceModeStrict = "strict";
inline constexpr std::string_view evidenceModeGuided = "guided";
inline constexpr std::string_view evidenceModeOpen = "open";

// Phrase -> payload field -> value.
using PhraseFilterMap = std::map<std::string, std::map<std::string, std::string>>;

// One version of the rulebook. The zero value is empty (collections absent);
// DefaultPolicy() gives the built-in rulebook. JSON keys, in this order:
// schema_version, version, evidence_mode, global_keywords, use_llm_router,
// phrase_filters, top_k, min_score, lesson_top_k, max_retries,
// propose_on_correction, skip_judge_above, synthesis_rules. The three
// collections are optional so that an absent (null) one stays apart from an
// empty one: null is refused by validation, [] and {} are valid.
struct Policy {
  int64_t SchemaVersion = 0;
  int64_t Version = 0;       // the history number this content was saved under
  std::string EvidenceMode;  // "strict", "guided" or "open" once stored
  std::optional<std::vector<std::string>> GlobalKeywords;
  bool UseLLMRouter = false;
  std::optional<PhraseFilterMap> PhraseFilters;
  int64_t TopK = 0;
  double MinScore = 0;
  int64_t LessonTopK = 0;
  int64_t MaxRetries = 0;
  bool ProposeOnCorrection = false;
  double SkipJudgeAbove = 0;
  std::optional<std::vector<std::string>> SynthesisRules;

  // "strict", "open" or "guided": the mode trimmed and lower-cased, with
  // "grounded", empty and every unknown text read as "guided".
  std::string NormalizedEvidenceMode() const;
  // False only for the strict mode: derived material (document summaries,
  // validated working-knowledge notes) may be searched.
  bool AllowsDerivedKnowledge() const;
  // True when the lower-cased query contains a lower-cased keyword anywhere
  // (plain substring; an empty keyword matches every query).
  bool MatchGlobal(std::string_view query) const;
  // The field/value pairs of every phrase that the lower-cased query
  // contains (the phrase lower-cased, fields and values as stored). Empty,
  // never absent, when nothing matches. When two matching phrases give one
  // field different values, which one wins is not fixed.
  std::map<std::string, std::string> DeriveFilters(std::string_view query) const;
};

// The built-in rulebook, built fresh on each call: version 1, layout 1,
// "guided", the eight global keywords, the four web/book phrase filters,
// top_k 6, min_score 0.35, lesson_top_k 4, max_retries 2, skip_judge_above
// 0.6, both flags on, and the four writing rules.
Policy DefaultPolicy();

// The default with the strict mode: what the store holds in memory when the
// stored rulebook cannot be read.
Policy strictFallbackPolicy();

// Cause carried by a refusal of the rulebook's own content (layout, mode,
// values), as opposed to a store that cannot change: the sender's fault.
inline const core::Error ErrPolicyRefused = core::NewError("policy refused");

// The canonical mode for storing: the mode trimmed and lower-cased must be
// "strict", "guided", "open" or "grounded" (read as "guided"); empty gives
// "guided" only when allowEmpty. Otherwise the error
// "policy has invalid evidence_mode %q", quoting the mode as passed.
core::Result<std::string> normalizePersistedEvidenceMode(std::string_view mode, bool allowEmpty);

// The first failed check, in this order: Version > 0; the three collections
// present; TopK > 0; LessonTopK and MaxRetries not negative; MinScore and
// SkipJudgeAbove within [0, 1]. SchemaVersion is not examined.
core::Error validatePolicyValues(const Policy& p);

// Equal in every field but SchemaVersion and Version: mode text, keyword and
// rule lists in order, phrase map by content, flags, counts, and scores
// compared exactly.
bool samePolicyValues(const Policy& a, const Policy& b);

// A stored rulebook after decoding: the record in the current layout with
// the canonical mode, and whether the stored bytes must be written again
// (layout 0, or a mode spelled otherwise than canonically).
struct persistedPolicy {
  Policy policy;
  bool needsRewrite = false;
};

// Decodes the policy file or a history file. Refuses, with the first
// failure: JSON that does not parse or is not an object ("policy must be a
// JSON object, not null" for null); a missing or null required key
// ("policy is missing %q", "policy field %q must not be null"); a null
// schema_version; a value of the wrong JSON type (the reader's error); a
// layout other than 0 or 1 ("unsupported policy schema version %d"); a
// layout-1 record without evidence_mode, use_llm_router,
// propose_on_correction or skip_judge_above ("policy schema %d is missing
// %q"); a refused mode; and validatePolicyValues' failures. Keys the record
// does not have are ignored.
core::Result<persistedPolicy> decodePersistedPolicy(std::string_view raw);

}  // namespace vemo::learning

namespace vemo::core::json {

template <>
struct Record<learning::Policy> {
  static constexpr std::string_view Name = "Policy";
  static auto Fields() {
    using learning::Policy;
    return std::tuple{
        Field("schema_version", &Policy::SchemaVersion),
        Field("version", &Policy::Version),
        Field("evidence_mode", &Policy::EvidenceMode),
        Field("global_keywords", &Policy::GlobalKeywords),
        Field("use_llm_router", &Policy::UseLLMRouter),
        Field("phrase_filters", &Policy::PhraseFilters),
        Field("top_k", &Policy::TopK),
        Field("min_score", &Policy::MinScore),
        Field("lesson_top_k", &Policy::LessonTopK),
        Field("max_retries", &Policy::MaxRetries),
        Field("propose_on_correction", &Policy::ProposeOnCorrection),
        Field("skip_judge_above", &Policy::SkipJudgeAbove),
        Field("synthesis_rules", &Policy::SynthesisRules),
    };
  }
};

}  // namespace vemo::core::json
