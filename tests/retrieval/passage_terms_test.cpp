/*
 * Pins how the text of search hits decides which words of a question count. One test reads the
 * text out of a hit's payload, where a value that is not a string must come back as an empty
 * string. The other builds on that reading: a two-letter capitalised name joins the meaningful
 * terms of the question when a hit's text holds it as a whole term, whatever the case of its
 * letters there.
 */
#include "internal/retrieval/passage_terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemo::retrieval {
namespace {

using core::json::Value;

store::Hit hitWithText(const Value& text) {
  store::Hit hit;
  hit.Score = 0.9;
  hit.Payload["text"] = text;
  return hit;
}

TEST(PassageTerms, HitTextReadsOnlyStrings) {
  struct Case {
    const char* name;
    store::Hit hit;
    std::string want;
  };
  // The payload has a key, only not "text", which sets this case apart from the hit with no
  // payload at all.
  store::Hit missing;
  missing.Payload.emplace("title", Value("EU rules"));
  const Case cases[] = {
      {"string", hitWithText(Value("The EU acted.")), "The EU acted."},
      {"empty string", hitWithText(Value("")), ""},
      {"missing", missing, ""},
      {"no payload", store::Hit{}, ""},
      {"null", hitWithText(Value()), ""},
      {"number", hitWithText(Value(42.0)), ""},
      {"integer", hitWithText(Value(7)), ""},
      {"boolean", hitWithText(Value(true)), ""},
      {"array", hitWithText(Value::NewArray({Value("EU")})), ""},
      {"object", hitWithText(Value::NewMap({{"text", Value("EU")}})), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retrievalHitText(c.hit), c.want);
  }
}

TEST(PassageTerms, ShortCapitalisedNamesNeedAPassageThatCarriesThem) {
  const std::string question = "When did the EU act?";
  const TermSet meaningful = {"act"};
  // The baseline leaves "eu" out, so where it turns up below it can only have come from the
  // passages.
  EXPECT_EQ(meaningfulRetrievalQueryTerms(question), meaningful);

  struct Case {
    const char* name;
    std::vector<store::Hit> hits;
    TermSet want;
  };
  const Case cases[] = {
      {"no hits", {}, meaningful},
      {"a passage carries the name", {hitWithText(Value("Rules of the eu, 2019."))}, {"act", "eu"}},
      {"in a later hit", {hitWithText(Value("nothing")), hitWithText(Value("The EU."))}, {"act", "eu"}},
      {"only inside a longer word", {hitWithText(Value("Europe and the EUR"))}, meaningful},
      {"payload text is a number", {hitWithText(Value(1.0))}, meaningful},
      {"payload text is an array", {hitWithText(Value::NewArray({Value("EU")}))}, meaningful},
      {"payload text is null", {hitWithText(Value())}, meaningful},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(meaningfulRetrievalQueryTermsInPassages(question, c.hits), c.want);
  }

  // Holds EU, EUR and UN in lower case, so a name left out below is ruled out by its place or case
  // in the question, not by the passage.
  std::vector<store::Hit> eu = {hitWithText(Value("eu eur un"))};
  // The first word is never a candidate, a lower-case word neither.
  EXPECT_EQ(meaningfulRetrievalQueryTermsInPassages("Eu rules?", eu), (TermSet{"rules"}));
  EXPECT_EQ(meaningfulRetrievalQueryTermsInPassages("What did the eu do?", eu), TermSet{});
  // A three-letter name is meaningful already; a name with a number is never a candidate.
  EXPECT_EQ(meaningfulRetrievalQueryTermsInPassages("Who is EUR and A1?", eu), (TermSet{"eur", "a1"}));
  EXPECT_EQ(meaningfulRetrievalQueryTermsInPassages("Did UN and EU meet?", eu), (TermSet{"un", "eu", "meet"}));
  // Two code points, not two bytes.
  std::vector<store::Hit> accented = {hitWithText(Value("\u00e9u"))};
  EXPECT_EQ(meaningfulRetrievalQueryTermsInPassages("Is \u00c9U here?", accented), (TermSet{"\u00e9u", "here"}));
}

}  // namespace
}  // namespace vemo::retrieval
