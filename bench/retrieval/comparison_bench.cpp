// The comparison readings on adversarial questions of 16 KiB to 256 KiB:
// shapes that defeat the pair-attempt shortcuts (indefinite words and
// adverbs among the candidates), many "and"s inside overlapping subjects,
// phrases with an adverb at an end, and a growing subject that stands
// capitalised elsewhere in the question. The "BigO" rows show the growth.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/bench_util.h"
#include "internal/retrieval/comparison_identity.h"
#include "internal/retrieval/comparison_terms.h"
#include "internal/retrieval/cross_source.h"

namespace {

using namespace vemo::retrieval;

using vemo::bench::FillTo;

// Indefinite words and adverbs on both sides of every "and": no attempt
// yields a pair, and each one reads both runs.
std::string indefiniteAnds(size_t n) { return FillTo("Compare ", "some very and ", "some very", n); }
// One indefinite word at the end: only the runs that hold it can pair.
std::string oneIndefinite(size_t n) { return FillTo("Compare ", "cat and ", "many", n); }
// Nested readings: a comparison noun with many "between"s, each before many "and"s.
std::string betweenAnds(size_t n) { return FillTo("What is the difference ", "between some and very ", "", n); }
// Predicates whose subjects overlap and hold many "and"s.
std::string overlappingAnds(size_t n) { return FillTo("", "cat and dog differ ", "", n); }
// The same with an adverb at the end of every phrase.
std::string adverbAnds(size_t n) { return FillTo("", "cat very and dog very differ ", "", n); }
// A growing subject led by an indefinite word, capitalised elsewhere.
std::string capitalisedSubject(size_t n) {
  std::string head = "Explain how some cat";
  std::string unit = " cat differs";
  std::string tail = "? Some Cat";
  std::string out = FillTo(head, unit, "", n / 2);
  std::string caps = FillTo(tail, " Cat Cat", "", n - out.size());
  return out + caps;
}

// Plain words on both sides of every "and", each run also holding
// indefinite words the other holds: every split is tried and none pairs.
std::string plainAnds(size_t n) { return FillTo("Compare ", "cat some and dog some and ", "", n); }
// Many "between"s after a comparison noun, each before many "and"s, over
// one plain word.
std::string plainBetweens(size_t n) { return FillTo("What is the difference ", "between cat and cat ", "", n); }
// Many predicates, each after many "and"s, over one plain word.
std::string plainPredicates(size_t n) { return FillTo("", "cat and cat differ ", "", n); }
// Many complement connectors after a command, each before many "and"s.
std::string plainComplements(size_t n) { return FillTo("Compare ", "of cat some and very cat and ", "", n); }
// Two successive capitalised words and an adverb in every subject: each
// subject may hold a capitalised phrase, and none pairs.
std::string capitalisedAnds(size_t n) { return FillTo("", "Cat Dog very and Fish Bird differ ", "", n); }
// An indefinite word that never leads a side, in every subject.
std::string indefiniteInside(size_t n) { return FillTo("", "cat some and dog differ ", "", n); }
// A new subject start, led by an indefinite word, at every predicate.
std::string discoveryStarts(size_t n) { return FillTo("Explain ", "how some cat differs ", "", n); }

// Half the question is quotes that end with one another ("dog dog", "dog
// dog dog", ...), the other half predicates whose subjects end with a long
// run of the same word: every subject end has all those quotes as
// candidates, none with an adverb, so none pairs.
std::string nestedQuotes(size_t n) {
  std::string out;
  std::string quote = "dog";
  while (out.size() + quote.size() + 4 <= n / 2) {
    quote += " dog";
    out += "\"" + quote + "\" ";
  }
  return FillTo(out + "very and ", "dog and dog differ ", "", n);
}

const TermSet kSupport = {"some", "many", "very", "cat", "dog"};

// Complements over one shared plain word where the right runs' special
// candidates alternate between fewer and more than the left run's.
std::string alternatingSpecials(size_t n) {
  return FillTo("Compare ", "and some and cat very between quite cat ", "", n);
}

// Many fronted predicates ("how different ... is ... from cat") whose left
// runs nest and share one long stretch of words before the connector: the
// right run's only word stands in every left run.
std::string sharedGap(size_t n) {
  std::string out = FillTo("Explain ", "how different ", "", n / 3);
  out = FillTo(out, "cat dog ", "is ", 2 * n / 3);
  return FillTo(out, "some many ", "from cat", n);
}

#define COMPARISON_BENCH(name, make, call)                                          \
  void name(benchmark::State& state) {                                              \
    vemo::bench::RunOnText(state, make, [](const std::string& q) { return call; }); \
  }                                                                                 \
  BENCHMARK(name)->RangeMultiplier(4)->Range(16 << 10, 256 << 10)->Unit(benchmark::kMillisecond)->Complexity()

COMPARISON_BENCH(BM_TermsIndefiniteAnds, indefiniteAnds, comparisonDistinctiveQueryTerms(q, kSupport));
COMPARISON_BENCH(BM_TermsOneIndefinite, oneIndefinite, comparisonDistinctiveQueryTerms(q, kSupport));
COMPARISON_BENCH(BM_TermsBetweenAnds, betweenAnds, comparisonDistinctiveQueryTerms(q, kSupport));
COMPARISON_BENCH(BM_TermsOverlappingAnds, overlappingAnds, comparisonDistinctiveQueryTerms(q, kSupport));
COMPARISON_BENCH(BM_TermsCapitalisedSubject, capitalisedSubject, comparisonDistinctiveQueryTerms(q, kSupport));
COMPARISON_BENCH(BM_TermsPlainAnds, plainAnds, comparisonDistinctiveQueryTerms(q, kSupport));
COMPARISON_BENCH(BM_TermsPlainBetweens, plainBetweens, comparisonDistinctiveQueryTerms(q, kSupport));
COMPARISON_BENCH(BM_TermsPlainPredicates, plainPredicates, comparisonDistinctiveQueryTerms(q, kSupport));
COMPARISON_BENCH(BM_TermsPlainComplements, plainComplements, comparisonDistinctiveQueryTerms(q, kSupport));
COMPARISON_BENCH(BM_TermsAlternatingSpecials, alternatingSpecials, comparisonDistinctiveQueryTerms(q, kSupport));
COMPARISON_BENCH(BM_TermsSharedGap, sharedGap, comparisonDistinctiveQueryTerms(q, kSupport));
COMPARISON_BENCH(BM_IdentityOverlappingAnds, overlappingAnds, comparisonProtectedIdentityPhrases(q));
COMPARISON_BENCH(BM_IdentityAdverbAnds, adverbAnds, comparisonProtectedIdentityPhrases(q));
COMPARISON_BENCH(BM_IdentityCapitalisedAnds, capitalisedAnds, comparisonProtectedIdentityPhrases(q));
COMPARISON_BENCH(BM_IdentityIndefiniteInside, indefiniteInside, comparisonProtectedIdentityPhrases(q));
COMPARISON_BENCH(BM_IdentityNestedQuotes, nestedQuotes, comparisonProtectedIdentityPhrases(q));
COMPARISON_BENCH(BM_TermsDiscoveryStarts, discoveryStarts, comparisonDistinctiveQueryTerms(q, kSupport));
COMPARISON_BENCH(BM_CrossSourceDiscoveryStarts, discoveryStarts, crossSourceQuery(q));

}  // namespace
