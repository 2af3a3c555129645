// Throughput of retrieval-term cutting and term sets on a passage, and of
// every question-analysis entry point on adversarial questions of 64 KiB to
// 1 MiB (the request body limit). The "BigO" rows show the growth.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "internal/retrieval/attribution.h"
#include "internal/retrieval/passage_terms.h"
#include "internal/retrieval/question_subject.h"
#include "internal/retrieval/retrieval_terms.h"
#include "internal/retrieval/source_anchor.h"
#include "internal/retrieval/source_title.h"

namespace {

using namespace vemo::retrieval;

using vemo::bench::FillTo;

// About 2 KB of ordinary prose with a few accented and decomposed letters.
std::string passage() {
  // The unit spells Café two ways, once with the single letter U+00E9 and once as e followed by
  // the combining accent U+0301, so the term cutter has to deal with both forms of the same word.
  return FillTo("",
                "The employee handbook explains parental leave, refunds and the 2019 travel policy; "
                "Caf\u00e9 staff and the na\u00efve r\u00e9sum\u00e9 reviewers (e.g. HR & IT) "
                "approved version 3.5 of the organisation's protections. Cafe\u0301 opening hours vary. ",
                "", 2048);
}

// The text is built before the loop, so the passage's own construction is not timed. The byte
// count gives a rate that can be set beside the long-question rows.
void BM_TermsOfPassage(benchmark::State& state) {
  std::string text = passage();
  for (auto _ : state) benchmark::DoNotOptimize(normalizedRetrievalTerms(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TermsOfPassage);

// Cutting the terms happens once, outside the loop; the time is that of building the set alone.
// The "terms" counter tells how many terms that time is spread over.
void BM_TermSetOfPassage(benchmark::State& state) {
  std::vector<std::string> terms = normalizedRetrievalTerms(passage());
  for (auto _ : state) benchmark::DoNotOptimize(newRetrievalTermSet(terms));
  state.counters["terms"] = static_cast<double>(terms.size());
}
BENCHMARK(BM_TermSetOfPassage);

// The queries mix other forms of words in the passage (protect for protections, handbooks for
// handbook, refund for refunds), words that stand there as written (café, 2019) and one that is
// absent (xyzzy), so both hits and misses are timed.
void BM_TermSetHasOnPassage(benchmark::State& state) {
  retrievalTermSet set = newRetrievalTermSet(normalizedRetrievalTerms(passage()));
  std::vector<std::string> queries = {"protect", "organisations", "handbooks", "refund", "caf\u00e9", "2019", "xyzzy"};
  for (auto _ : state) {
    for (const std::string& q : queries) benchmark::DoNotOptimize(set.has(q));
  }
  // One iteration makes seven lookups, so the items are lookups and not loop passes.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
}
BENCHMARK(BM_TermSetHasOnPassage);

// Adversarial questions, one per rule that a literal reading makes super-linear.
std::string ofChain(size_t n) { return FillTo("What is the capital ", "of ", "France", n); }
// A unit is three bytes, so a 64 KiB question has some 21,800 commas before the one that opens the
// real question. Code that rescans the rest of the text at each comma turns quadratic here.
std::string commaChain(size_t n) { return FillTo("According to the handbook", ", x", ", what is the deadline?", n); }
// A long run of the same verb stands before the only source name, so a reading that starts afresh
// at each verb has to cross the rest of the run every time.
std::string verbChain(size_t n) { return FillTo("", "tell ", "the handbook says about refunds", n); }
// The capitalised run looks like the title of a source until the lower-case "says" at its far end
// settles the reading.
std::string titleChain(size_t n) {
  return FillTo("According to the library, What ", "Color ", "says what about interviews?", n);
}
// Each 12-byte unit opens two curly quotes and closes none, while its straight quotes come as a
// pair. At 64 KiB that is about 10,900 openers for the single closing quote in the tail, the
// costly case for code that looks for a partner from each opener.
std::string quoteChain(size_t n) { return FillTo("", "\u201C\u201C \" x \"", "\u201D", n); }
std::string mixed(size_t n) {
  return FillTo("", "According to him, what does the H\u00e4ndbook say \u201Cabout\u201D EU refunds & costs? ", "", n);
}

// The words come from the question makers above, so the calls find support in the questions they
// are given. Being built once at namespace scope, the set adds nothing to the timed calls.
const TermSet kSupport = {"capital", "france", "handbook", "deadline", "refunds", "library", "interviews", "x"};

// The call is pasted into a lambda whose parameter is q, so its arguments must use that name, and
// its commas must stay inside parentheses or the preprocessor splits them. The range gives three
// sizes: 64 KiB, 256 KiB and 1 MiB. The fit is forced to a linear curve, so faster growth shows as
// a large RMS and not as another curve's name.
#define QUESTION_BENCH(name, make, call)                                            \
  void name(benchmark::State& state) {                                              \
    vemo::bench::RunOnText(state, make, [](const std::string& q) { return call; }); \
  }                                                                                 \
  BENCHMARK(name)                                                                   \
      ->RangeMultiplier(4)                                                          \
      ->Range(64 << 10, 1 << 20)                                                    \
      ->Unit(benchmark::kMillisecond)                                               \
      ->Complexity(benchmark::oN)

QUESTION_BENCH(BM_NormalizedRetrievalTerms, mixed, normalizedRetrievalTerms(q));
QUESTION_BENCH(BM_TermCapitalization, mixed, normalizedRetrievalTermCapitalization(q));
QUESTION_BENCH(BM_MeaningfulQueryTerms, mixed, meaningfulRetrievalQueryTerms(q));
QUESTION_BENCH(BM_QuotedPhrase, quoteChain, retrievalQueryHasQuotedPhrase(q, {"x"}));
QUESTION_BENCH(BM_AuxiliarySubject, mixed, auxiliaryQuestionSubjectTerms(q, kSupport));
QUESTION_BENCH(BM_CopularSubject, ofChain, copularQuestionSubjectTerms(q, kSupport));
// The first 26 bytes are "According to the library, ", so the call sees a text that begins with
// "What Color". A change to the head of titleChain needs a new offset here. The copy substr makes
// belongs to the call, but it is linear and leaves the order of growth as it is.
QUESTION_BENCH(BM_TitlePrefix, titleChain, retrievalAttributionTitleShapedWhPrefix(q.substr(26)));
QUESTION_BENCH(BM_LeadingQuotedPhrase, quoteChain, retrievalLeadingQuotedWhPhrase(q));
QUESTION_BENCH(BM_ClauseBoundary, commaChain, retrievalAttributionClauseBoundary(q));
QUESTION_BENCH(BM_DelimitedAttribution, commaChain, accordingToSourceQuestionTerms(q, kSupport));
QUESTION_BENCH(BM_UndelimitedAttribution, titleChain, accordingToUndelimitedSourceQuestionTerms(q, kSupport));
QUESTION_BENCH(BM_SourceAnchoredVerbChain, verbChain, sourceAnchoredQuestionTerms(q, kSupport));
QUESTION_BENCH(BM_SourceAnchoredMixed, mixed, sourceAnchoredQuestionTerms(q, kSupport));

// Entry points that take a question's words, fed the words of adversarial questions.
std::vector<std::string> wordsOf(const std::string& q) { return normalizedRetrievalTerms(q); }
std::string clauseChain(size_t n) { return FillTo("what ", "have been x ", "done", n); }
// The tail is tied to BM_AggregateObjectQuestion, which finds its positions by counting back from
// the last word; adding or removing a word here shifts them.
std::string aggregateChain(size_t n) {
  return FillTo("across all the documents ", "x ", "which topics do the documents never still mention", n);
}
// The text is one unbroken run of dotted capitals without a space, so it cannot be split into
// short words first.
std::string capitalsField(size_t n) { return FillTo("", "U.", "S", n); }

// The call may use q, words and flags, all made before the loop so that only the call is timed.
// The cast to void keeps the compiler quiet in the benchmarks that leave flags alone. Bytes and N
// are taken from the question and not from the number of words, which keeps these rows comparable
// with those of QUESTION_BENCH.
#define WORDS_BENCH(name, make, call)                                             \
  void name(benchmark::State& state) {                                            \
    const std::string q = make(static_cast<size_t>(state.range(0)));              \
    const std::vector<std::string> words = wordsOf(q);                            \
    const std::vector<bool> flags = normalizedRetrievalTermCapitalization(q);     \
    (void)flags;                                                                  \
    for (auto _ : state) benchmark::DoNotOptimize(call);                          \
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * q.size())); \
    state.SetComplexityN(state.range(0));                                         \
  }                                                                               \
  BENCHMARK(name)                                                                 \
      ->RangeMultiplier(4)                                                        \
      ->Range(64 << 10, 1 << 20)                                                  \
      ->Unit(benchmark::kMillisecond)                                             \
      ->Complexity(benchmark::oN)

WORDS_BENCH(BM_QuestionClause, clauseChain, retrievalAttributionQuestionClause(words));
std::string whChain(size_t n) { return FillTo("what ", "x ", "", n); }
WORDS_BENCH(BM_WhRequiredWords, whChain, retrievalAttributionWhRequiredWords(words));
WORDS_BENCH(BM_AttributionTermSets, mixed, retrievalAttributionTermSets(words, words, kSupport));
// This is the last word of ofChain in lower case. kSupport would also match "capital" near the
// front; with this set no word before the end of the chain has support.
const TermSet kLastWordOnly = {"france"};
WORDS_BENCH(BM_CopularSubjectHead, ofChain, copularSubjectHead(words, kLastWordOnly));
// With one term per word, size - 6 is "do", size - 5 is "the", and the last five are "the
// documents never still mention". The subtraction is done in signed numbers, and the list must
// hold at least six terms.
WORDS_BENCH(BM_AggregateObjectQuestion, aggregateChain,
            retrievalAggregateObjectQuestion(words, flags, static_cast<int64_t>(words.size()) - 6,
                                             static_cast<int64_t>(words.size()) - 5,
                                             std::span<const std::string>(words).last(5), false));
WORDS_BENCH(BM_TitleField, capitalsField, retrievalAttributionTitleField(q));
// Both sides are the same list, so no early difference can end the comparison and its full length
// is read.
WORDS_BENCH(BM_EqualPhrase, mixed, normalizedTermsEqualPhrase(words, words));

// Only the question grows; the eight equal hits stay at about 2 KB each, so bytes and N count the
// question alone. The passage text is given " the EU" at its end, which puts one of the two
// repeated names in the hits and leaves UN out.
void BM_TermsInPassages(benchmark::State& state) {
  const std::string q = FillTo("When did ", "EU and UN ", "act?", static_cast<size_t>(state.range(0)));
  vemo::store::Hit hit;
  hit.Payload.emplace("text", vemo::core::json::Value(passage() + " the EU"));
  std::vector<vemo::store::Hit> hits(8, hit);
  for (auto _ : state) benchmark::DoNotOptimize(meaningfulRetrievalQueryTermsInPassages(q, hits));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * q.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TermsInPassages)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_ContainPhrase(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0)) / 2;  // about two bytes per term
  // For 64 KiB, terms gets 32,768 times "a" and phrase 16,384, each then closed by one "b". The
  // phrase fits only at the very end: a plain search tries 16,384 starts before it and matches
  // 16,384 words at each before the "b" fails, about 268 million comparisons.
  std::vector<std::string> terms(n, "a"), phrase(n / 2, "a");
  terms.push_back("b");
  phrase.push_back("b");
  for (auto _ : state) benchmark::DoNotOptimize(normalizedTermsContainPhrase(terms, phrase));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ContainPhrase)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_TermSetSharedKey(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < static_cast<size_t>(state.range(0)); ++i) {
    text += "protec";
    // Writes i in base 26, lowest digit first, which makes each word distinct after the shared
    // "protec": 0 adds nothing, 1 adds "b", 26 adds "ab" and 27 adds "bb".
    for (int v = i; v > 0; v /= 26) text.push_back(static_cast<char>('a' + v % 26));
    text += ' ';
  }
  std::vector<std::string> terms = normalizedRetrievalTerms(text);
  // The set is built anew in each pass, so the time covers the build and one lookup per term. The
  // added "zz" makes a query differ from the term it came from while keeping the shared beginning,
  // and the sum keeps the lookups from being dropped.
  for (auto _ : state) {
    retrievalTermSet set = newRetrievalTermSet(terms);
    size_t found = 0;
    for (const std::string& t : terms) found += set.has(t + "zz");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TermSetSharedKey)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
