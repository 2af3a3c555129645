/*
 * Checks a Policy as a rulebook: matching questions against keywords and phrases, normalising its
 * evidence mode, validating its values, and reading and writing it as JSON. Most tests are tables
 * whose rows start from the default policy or from storedPolicy's JSON, vary it, and name
 * themselves in the failure text. The decoding tests depend on storedPolicy's exact member order
 * and its ", " separators, because withoutSchema and the layout 0 test cut members out as text.
 * Expected messages are compared word for word, so rewording an error in the policy code fails
 * here.
 */
#include "internal/learning/policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "internal/core/json.h"
#include "tests/support/assertions.h"

namespace vemo::learning {
namespace {

using Filters = std::map<std::string, std::string>;

// Case is ignored on both sides: the stored "ACROSS" finds "across the notes", and the default
// "common" is found inside "uncommon", since no word boundary is asked for. An empty keyword is a
// substring of every question, so one stray "" in a list makes it match everything, whereas an
// empty list matches nothing.
TEST(PolicyMatchGlobal, KeywordsAreLowerCasedSubstrings) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> keywords;  // nullopt: the default list
    const char* query;
    bool want;
  };
  const Case cases[] = {
      {"capitalised keyword at the start", std::nullopt, "Compare the two reports", true},
      {"substring inside a word", std::nullopt, "Is this uncommon?", true},
      {"no keyword", std::nullopt, "What does chapter two say?", false},
      {"keyword in capitals", std::nullopt, "GIVE ME THE THEMES", true},
      {"keyword stored in capitals", std::vector<std::string>{"ACROSS"}, "across the notes", true},
      {"non-ASCII letters lower-cased", std::vector<std::string>{"ÜBER"}, "Über alles", true},
      {"empty keyword matches everything", std::vector<std::string>{"zzz", ""}, "anything", true},
      {"empty keyword list matches nothing", std::vector<std::string>{}, "compare all themes", false},
  };
  for (const Case& c : cases) {
    Policy p = DefaultPolicy();
    // A nullopt row must leave the default list in place; assigning it unconditionally would clear
    // the keywords and test the absent list instead.
    if (c.keywords) p.GlobalKeywords = c.keywords;
    EXPECT_EQ(p.MatchGlobal(c.query), c.want) << c.name;
  }
  // "compare" is a default keyword, so a false result here shows that an absent list doesn't fall
  // back to the defaults.
  EXPECT_FALSE(Policy{}.MatchGlobal("compare")) << "absent keyword list";
}

// The pairs of each phrase found in the question are merged into one map. "from the website" also
// contains "from the web", and both give source_type web, so the result is a single pair. Phrases
// are matched without regard to case, but fields and values come back exactly as stored, as
// "Source_Type" and "Note" show. No row has two phrases disagreeing on a field, so the winner of
// such a clash isn't fixed here.
TEST(PolicyDeriveFilters, MatchingPhrasesGiveTheirPairs) {
  struct Case {
    const char* name;
    std::optional<PhraseFilterMap> phrases;  // nullopt: the default map
    const char* query;
    Filters want;
  };
  const Case cases[] = {
      {"phrase in capitals", std::nullopt, "What did we read FROM THE WEB about tides?", {{"source_type", "web"}}},
      {"longer form matches both phrases", std::nullopt, "quotes from the website", {{"source_type", "web"}}},
      {"books", std::nullopt, "a summary from the books", {{"source_type", "book"}}},
      {"no phrase", std::nullopt, "what is a tide?", {}},
      {"empty phrase applies to every question",
       PhraseFilterMap{{"", {{"lang", "en"}}}, {"in the books", {{"source_type", "book"}}}},
       "anything at all",
       {{"lang", "en"}}},
      {"fields and values kept as stored",
       PhraseFilterMap{{"From My Notes", {{"Source_Type", "Note"}, {"owner", "Me"}}}},
       "what is from my notes",
       {{"Source_Type", "Note"}, {"owner", "Me"}}},
      {"several phrases merge", PhraseFilterMap{{"alpha", {{"a", "1"}}}, {"beta", {{"b", "2"}}}}, "alpha and beta",
       Filters{{"a", "1"}, {"b", "2"}}},
      {"empty map", PhraseFilterMap{}, "from the web", {}},
  };
  for (const Case& c : cases) {
    Policy p = DefaultPolicy();
    if (c.phrases) p.PhraseFilters = c.phrases;
    EXPECT_EQ(p.DeriveFilters(c.query), c.want) << c.name;
  }
  EXPECT_TRUE(Policy{}.DeriveFilters("from the web").empty()) << "absent phrase map";
}

// Each input goes through both normalisations. The lenient one turns anything it doesn't recognise
// into "guided", while the persisted one refuses it. Trimming and lower-casing happen in both, and
// "grounded" is accepted as another spelling of "guided".
TEST(PolicyEvidenceMode, LenientAndStrictNormalisations) {
  struct Case {
    const char* input;
    const char* lenient;
    const char* strict;  // nullptr: refused
    // Differs from the strict column for blank input alone: "" and " " become "guided" here.
    // Unknown words such as "loose" stay refused, so nullptr still means an error.
    const char* strictAllowEmpty;
  };
  const Case cases[] = {
      {"strict", "strict", "strict", "strict"}, {"  OPEN\t", "open", "open", "open"},
      {"guided", "guided", "guided", "guided"}, {"Grounded", "guided", "guided", "guided"},
      {"", "guided", nullptr, "guided"},        {" ", "guided", nullptr, "guided"},
      {"loose", "guided", nullptr, nullptr},    {"strictly", "guided", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Written as JSON so that blanks, tabs and the empty string can be told apart in a failure
    // trace.
    SCOPED_TRACE(core::json::Marshal(std::string(c.input)).value());
    Policy p;
    p.EvidenceMode = c.input;
    EXPECT_EQ(p.NormalizedEvidenceMode(), c.lenient);
    // Follows the normalised mode, not the raw text: "loose" reads as "guided" and therefore
    // allows derived knowledge.
    EXPECT_EQ(p.AllowsDerivedKnowledge(), std::string(c.lenient) != "strict");
    for (bool allowEmpty : {false, true}) {
      const char* want = allowEmpty ? c.strictAllowEmpty : c.strict;
      auto got = normalizePersistedEvidenceMode(c.input, allowEmpty);
      if (want == nullptr) {
        ASSERT_ERR(got);
        // The message quotes the input as given, before trimming and lower-casing.
        EXPECT_EQ(got.error().message(),
                  "policy has invalid evidence_mode " + core::json::Marshal(std::string(c.input)).value());
      } else {
        ASSERT_OK(got);
        EXPECT_EQ(*got, want);
      }
    }
  }
  // Spells out the escaped text by hand, so the wording is also checked without relying on Marshal
  // for the expected value.
  EXPECT_EQ(normalizePersistedEvidenceMode(" ", false).error().message(), "policy has invalid evidence_mode \" \"");
}

// Each row breaks a valid default policy, and the message shows which check answered. Two rows
// break two things at once to fix the order: version comes before the null collections, and those
// come before top_k. The remaining rows have one fault each, so they say nothing about order.
TEST(PolicyValidate, FirstFailedCheckInOrder) {
  struct Case {
    const char* name;
    void (*change)(Policy&);
    const char* want;  // nullptr: valid
  };
  const Case cases[] = {
      {"default", [](Policy&) {}, nullptr},
      {"empty collections",
       [](Policy& p) {
         // emplace() makes a collection that is present but empty, which is valid; reset() in
         // later rows makes it absent, which is reported as null.
         p.GlobalKeywords.emplace();
         p.PhraseFilters.emplace();
         p.SynthesisRules.emplace();
       },
       nullptr},
      {"score bounds allowed",
       [](Policy& p) {
         // Both ends of the range 0 to 1 are allowed, for either threshold.
         p.MinScore = 1;
         p.SkipJudgeAbove = 0;
       },
       nullptr},
      {"zero counts allowed",
       [](Policy& p) {
         // These two counts may be zero, unlike TopK, which must be at least 1.
         p.LessonTopK = 0;
         p.MaxRetries = 0;
       },
       nullptr},
      {"no upper limits",
       [](Policy& p) {
         p.Version = std::numeric_limits<int64_t>::max();
         p.TopK = 1'000'000;
       },
       nullptr},
      {"version zero", [](Policy& p) { p.Version = 0; }, "policy version must be positive"},
      {"version before a null list",
       [](Policy& p) {
         p.Version = -1;
         p.SynthesisRules.reset();
       },
       "policy version must be positive"},
      {"null keywords", [](Policy& p) { p.GlobalKeywords.reset(); },
       "policy collections must be arrays or objects, not null"},
      {"null phrases", [](Policy& p) { p.PhraseFilters.reset(); },
       "policy collections must be arrays or objects, not null"},
      {"null rules before top_k",
       [](Policy& p) {
         p.SynthesisRules.reset();
         p.TopK = 0;
       },
       "policy collections must be arrays or objects, not null"},
      {"top_k zero", [](Policy& p) { p.TopK = 0; }, "policy top_k must be positive"},
      {"negative lesson_top_k", [](Policy& p) { p.LessonTopK = -1; }, "policy counts must not be negative"},
      {"negative max_retries", [](Policy& p) { p.MaxRetries = -1; }, "policy counts must not be negative"},
      {"min_score above 1", [](Policy& p) { p.MinScore = 1.01; }, "policy score thresholds must be between 0 and 1"},
      {"min_score below 0", [](Policy& p) { p.MinScore = -0.1; }, "policy score thresholds must be between 0 and 1"},
      {"skip_judge_above NaN", [](Policy& p) { p.SkipJudgeAbove = std::nan(""); },
       "policy score thresholds must be between 0 and 1"},
  };
  for (const Case& c : cases) {
    Policy p = DefaultPolicy();
    c.change(p);
    // Runs on the changed copy. The NaN row matters because every ordered comparison with NaN is
    // false: a check written as "below 0 or above 1" would let it pass, so the validator has to
    // ask whether the value lies inside the range.
    core::Error err = validatePolicyValues(p);
    if (c.want == nullptr) {
      EXPECT_OK(err) << c.name;
    } else {
      ASSERT_ERR(err) << c.name;
      EXPECT_EQ(err.message(), c.want) << c.name;
    }
  }
}

// A complete layout-1 rulebook as JSON, with one member replaced, added
// (when absent) or removed (when the replacement is nullptr).
std::string storedPolicy(std::string_view key = "", const char* value = "") {
  // Values are raw JSON text, so strings carry their own quotes. Keep schema_version first, since
  // withoutSchema searches for it together with the separator after it, and keep synthesis_rules
  // last, since the layout 0 test needs a ", " after each member it cuts.
  const std::pair<std::string_view, std::string> members[] = {
      {"schema_version", "1"},
      {"version", "3"},
      {"evidence_mode", "\"open\""},
      {"global_keywords", "[\"compare\"]"},
      {"use_llm_router", "true"},
      {"phrase_filters", "{\"from the web\": {\"source_type\": \"web\"}}"},
      {"top_k", "5"},
      {"min_score", "0.25"},
      {"lesson_top_k", "2"},
      {"max_retries", "1"},
      {"propose_on_correction", "true"},
      {"skip_judge_above", "0.7"},
      {"synthesis_rules", "[\"Be brief.\"]"},
  };
  std::string out = "{";
  bool found = false;
  auto add = [&](std::string_view k, std::string_view v) {
    // A size above 1 means something already follows the opening brace, so the first member
    // written gets no separator even when schema_version was removed.
    if (out.size() > 1) out += ", ";
    out += "\"" + std::string(k) + "\": " + std::string(v);
  };
  for (const auto& [k, v] : members) {
    if (k == key) {
      // Set even when the member is being dropped, so that the step after the loop handles unknown
      // keys alone.
      found = true;
      if (value != nullptr) add(k, value);
    } else {
      add(k, v);
    }
  }
  // Unknown keys such as "colour" land at the end. The default empty key adds nothing, which
  // leaves the complete rulebook.
  if (!found && !key.empty() && value != nullptr) add(key, value);
  return out + "}";
}

// raw with its "schema_version" member (the first one) removed: layout 0.
std::string withoutSchema(std::string raw) {
  // Must match what storedPolicy writes, character for character; with no match, find gives npos
  // and replace throws std::out_of_range. The trailing ", " goes too, so the remainder is still
  // valid JSON.
  const std::string member = "\"schema_version\": 1, ";
  return raw.replace(raw.find(member), member.size(), "");
}

// Covers four kinds of refusal: missing or null members, unsupported schema numbers, values that
// fail validation, and text that isn't JSON of the right shape. A missing member and a null one
// get different messages, and blanks around null make no difference. An unknown evidence mode is
// refused in layout 0 as well as layout 1.
TEST(PolicyDecode, RefusalsNameTheirCause) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;  // exact text, or a prefix ending in "…"
  };
  const Case cases[] = {
      {"null", "null", "policy must be a JSON object, not null"},
      {"empty object", "{}", "policy is missing \"version\""},
      {"missing top_k", storedPolicy("top_k", nullptr), "policy is missing \"top_k\""},
      {"null top_k", storedPolicy("top_k", " null "), "policy field \"top_k\" must not be null"},
      {"null rules", storedPolicy("synthesis_rules", "null"), "policy field \"synthesis_rules\" must not be null"},
      {"null schema", storedPolicy("schema_version", "null"), "policy schema version must be an integer, not null"},
      {"schema 2", storedPolicy("schema_version", "2"), "unsupported policy schema version 2"},
      {"schema -1", storedPolicy("schema_version", "-1"), "unsupported policy schema version -1"},
      {"layout 1 without mode", storedPolicy("evidence_mode", nullptr), "policy schema 1 is missing \"evidence_mode\""},
      {"layout 1 without judge score", storedPolicy("skip_judge_above", nullptr),
       "policy schema 1 is missing \"skip_judge_above\""},
      {"layout 1 empty mode", storedPolicy("evidence_mode", "\"\""), "policy has invalid evidence_mode \"\""},
      {"unknown mode", storedPolicy("evidence_mode", "\"Loose\""), "policy has invalid evidence_mode \"Loose\""},
      {"unknown mode in layout 0", withoutSchema(storedPolicy("evidence_mode", "\"x\"")),
       "policy has invalid evidence_mode \"x\""},
      {"min_score above 1", storedPolicy("min_score", "1.01"), "policy score thresholds must be between 0 and 1"},
      {"min_score below 0", storedPolicy("min_score", "-0.1"), "policy score thresholds must be between 0 and 1"},
      {"top_k zero", storedPolicy("top_k", "0"), "policy top_k must be positive"},
      {"max_retries -1", storedPolicy("max_retries", "-1"), "policy counts must not be negative"},
      {"version zero", storedPolicy("version", "0"), "policy version must be positive"},
      {"text for a number", storedPolicy("top_k", "\"6\""), "json: cannot unmarshal string into Go struct field …"},
      {"fraction for an integer", storedPolicy("top_k", "6.5"), "json: cannot unmarshal number 6.5 …"},
      {"number for a list", storedPolicy("global_keywords", "7"), "json: cannot unmarshal number into Go struct …"},
      {"array", "[]", "json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {"syntax", "{\"version\": 1", "unexpected end of JSON input"},
      {"trailing data", storedPolicy() + " {}", "invalid character '{' after top-level value"},
  };
  for (const Case& c : cases) {
    auto got = decodePersistedPolicy(c.raw);
    ASSERT_ERR(got) << c.name;
    const std::string& msg = got.error().message();
    if (c.want.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured rather than taken as
      // 1.
      std::string prefix = c.want.substr(0, c.want.size() - std::string_view("…").size());
      EXPECT_TRUE(msg.starts_with(prefix)) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.name;
    }
  }
}

// The rewrite flag reports that the stored text differs from the canonical form: either the layout
// is 0 or the mode needed normalising, as with "Open" or " strict". An unknown key doesn't raise
// it.
TEST(PolicyDecode, LayoutsModesAndRewriteFlag) {
  struct Case {
    const char* name;
    std::string raw;
    // nullptr marks a row that must be refused; its rewrite value is then not looked at.
    const char* mode;
    bool rewrite;
  };
  const Case cases[] = {
      {"canonical layout 1", storedPolicy(), "open", false},
      {"capital letter", storedPolicy("evidence_mode", "\"Open\""), "open", true},
      {"surrounding blank", storedPolicy("evidence_mode", "\" strict\""), "strict", true},
      {"grounded capitalised", storedPolicy("evidence_mode", "\"Grounded\""), "guided", true},
      {"null mode is empty and refused in layout 1", storedPolicy("evidence_mode", "null"), nullptr, false},
      {"layout 0 canonical mode", storedPolicy("schema_version", nullptr), "open", true},
      {"unknown keys ignored", storedPolicy("colour", "{\"deep\": [1, 2]}"), "open", false},
      {"empty keyword list", storedPolicy("global_keywords", "[]"), "open", false},
  };
  for (const Case& c : cases) {
    auto got = decodePersistedPolicy(c.raw);
    if (c.mode == nullptr) {
      ASSERT_ERR(got) << c.name;
      EXPECT_EQ(got.error().message(), "policy has invalid evidence_mode \"\"") << c.name;
      continue;
    }
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(got->policy.EvidenceMode, c.mode) << c.name;
    // Holds for the layout 0 row too: decoding already lifts the policy to layout 1 in memory.
    EXPECT_EQ(got->policy.SchemaVersion, 1) << c.name;
    EXPECT_EQ(got->needsRewrite, c.rewrite) << c.name;
    // The stored version is carried over unchanged, even when a rewrite is called for.
    EXPECT_EQ(got->policy.Version, 3) << c.name;
  }
}

TEST(PolicyDecode, LayoutZeroWithoutTheNewKeysReadsTheirZeroValues) {
  std::string raw = storedPolicy("schema_version", nullptr);
  // These four members may be missing in layout 0. They are cut out of the text one by one, as
  // storedPolicy can change a single member per call.
  for (const char* key : {"evidence_mode", "use_llm_router", "propose_on_correction", "skip_judge_above"}) {
    size_t at = raw.find(std::string("\"") + key + "\"");
    // The first ", " after the key ends the member. That works because none of the four values
    // contains this separator and none of them is the last member.
    size_t end = raw.find(", ", at);
    // The extra 2 takes the separator along. For "use_llm_router": true the member is 22
    // characters, so 24 are erased and the next key moves up.
    raw.erase(at, end + 2 - at);
  }
  auto got = decodePersistedPolicy(raw);
  ASSERT_OK(got) << raw;
  // A missing mode in layout 0 is read as blank and becomes "guided", while layout 1 refuses a
  // blank mode.
  EXPECT_EQ(got->policy.EvidenceMode, "guided");
  EXPECT_FALSE(got->policy.UseLLMRouter);
  EXPECT_FALSE(got->policy.ProposeOnCorrection);
  EXPECT_EQ(got->policy.SkipJudgeAbove, 0);
  EXPECT_EQ(got->policy.SchemaVersion, 1);
  EXPECT_TRUE(got->needsRewrite);

  // substr(1) drops the old opening brace. The members are the same, but declaring schema 1 makes
  // the four keys compulsory, and evidence_mode is the one reported.
  std::string layoutOne = R"({"schema_version": 1, )" + raw.substr(1);
  auto refused = decodePersistedPolicy(layoutOne);
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.error().message(), "policy schema 1 is missing \"evidence_mode\"");
}

// Fixes the written form in full: members in a set order, phrases sorted by key so that "from the
// web" precedes "from the website", and scores in their shortest form, 0.35 rather than a long run
// of digits. Changing a default value or the member order means changing this text.
TEST(PolicyJSON, DefaultIsWrittenInKeyOrderWithShortestScores) {
  auto got = core::json::MarshalIndent(DefaultPolicy());
  ASSERT_OK(got);
  EXPECT_EQ(*got, R"({
  "schema_version": 1,
  "version": 1,
  "evidence_mode": "guided",
  "global_keywords": [
    "across all",
    "all books",
    "themes",
    "compare",
    "overall",
    "in general",
    "summarize everything",
    "common"
  ],
  "use_llm_router": true,
  "phrase_filters": {
    "from the books": {
      "source_type": "book"
    },
    "from the web": {
      "source_type": "web"
    },
    "from the website": {
      "source_type": "web"
    },
    "in the books": {
      "source_type": "book"
    }
  },
  "top_k": 6,
  "min_score": 0.35,
  "lesson_top_k": 4,
  "max_retries": 2,
  "propose_on_correction": true,
  "skip_judge_above": 0.6,
  "synthesis_rules": [
    "Cite sources inline as [1], [2] matching the provided passages.",
    "Never answer a comparison question from a single source.",
    "If the retrieved passages do not contain the answer, say so plainly instead of guessing.",
    "Prefer concise answers; expand only when the question demands it."
  ]
})");
  auto back = decodePersistedPolicy(*got);
  ASSERT_OK(back);
  // The writer's own output has to count as canonical, or a freshly written policy would be
  // flagged for rewriting again.
  EXPECT_FALSE(back->needsRewrite);
  EXPECT_TRUE(samePolicyValues(back->policy, DefaultPolicy()));
  // Checked separately because samePolicyValues ignores the version number.
  EXPECT_EQ(back->policy.Version, 1);

  Policy strict = strictFallbackPolicy();
  EXPECT_EQ(strict.EvidenceMode, "strict");
  // With the mode put back to "guided", equality shows that the fallback differs from the default
  // in no other compared value.
  strict.EvidenceMode = "guided";
  EXPECT_TRUE(samePolicyValues(strict, DefaultPolicy()));
}

// Decoding accepts an unknown key but the Policy doesn't hold it, so reading and writing a
// rulebook again loses it.
TEST(PolicyJSON, UnknownKeyDisappearsWhenWrittenAgain) {
  auto got = decodePersistedPolicy(storedPolicy("colour", "\"blue\""));
  ASSERT_OK(got);
  auto again = core::json::Marshal(got->policy);
  ASSERT_OK(again);
  EXPECT_EQ(again->find("colour"), std::string::npos) << *again;
  // Shows that the known members survived, so the missing "colour" can't be explained by empty
  // output. Marshal writes no blank after the colon, unlike MarshalIndent.
  EXPECT_NE(again->find("\"min_score\":0.25"), std::string::npos) << *again;
}

TEST(PolicySameValues, NumbersApartEveryFieldCounts) {
  Policy base = DefaultPolicy();
  Policy renumbered = base;
  // Version and SchemaVersion are the two fields left out of the comparison.
  renumbered.Version = 9;
  renumbered.SchemaVersion = 0;
  EXPECT_TRUE(samePolicyValues(base, renumbered));
  // Each entry must really differ from the default, for instance TopK 7 against 6. The swap shows
  // that list order counts, and nextafter moves MinScore by the smallest possible step, so scores
  // are compared exactly, without a tolerance. A new compared field in Policy needs an entry here.
  void (*changes[])(Policy&) = {
      [](Policy& p) { p.EvidenceMode = "open"; },
      [](Policy& p) { std::swap((*p.GlobalKeywords)[0], (*p.GlobalKeywords)[1]); },
      [](Policy& p) { p.UseLLMRouter = false; },
      [](Policy& p) { (*p.PhraseFilters)["from the web"]["lang"] = "en"; },
      [](Policy& p) { p.TopK = 7; },
      [](Policy& p) { p.MinScore = std::nextafter(0.35, 1.0); },
      [](Policy& p) { p.LessonTopK = 5; },
      [](Policy& p) { p.MaxRetries = 3; },
      [](Policy& p) { p.ProposeOnCorrection = false; },
      [](Policy& p) { p.SkipJudgeAbove = 0.61; },
      [](Policy& p) { p.SynthesisRules->pop_back(); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    // A fresh copy for each change; if changes piled up, the first difference would hide a later
    // field that isn't compared.
    Policy other = base;
    changes[i](other);
    EXPECT_FALSE(samePolicyValues(base, other)) << "change " << i;
  }
}

}  // namespace
}  // namespace vemo::learning
