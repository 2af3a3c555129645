/*
 * Judges by shared terms, not by meaning, how far retrieved passages carry a question's wording.
 * The terms of the passages are cut first, a profile of what the question demands is built from
 * the question and those same passages, and each passage is then matched against that profile. The
 * matches are either merged into one yes or no for the list or used to sort it. A profile belongs
 * to the hit list it was built from, because the choice of distinctive terms depends on how many
 * documents of that list hold each term. Hits, cut terms and matches are joined by position, so
 * their order must stay the same.
 */
#include "internal/retrieval/direct_support.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "internal/retrieval/comparison_identity.h"
#include "internal/retrieval/comparison_query_words.h"
#include "internal/retrieval/comparison_words.h"
#include "internal/retrieval/cross_source.h"
#include "internal/retrieval/distinctive_terms.h"
#include "internal/retrieval/distinctive_terms_internal.h"
#include "internal/retrieval/passage_terms.h"
#include "internal/retrieval/term_words.h"

namespace vemo::retrieval {
namespace {

// The terms of each hit's payload "text", cut once per call.
struct HitTerms {
  // Terms in text order, repeats included as cut; phrase matching needs the order, which the set
  // below does not offer.
  std::vector<std::vector<std::string>> words;
  std::vector<retrievalTermSet> sets;
};

// Entry i of both lists belongs to hits[i]; a hit without terms still gets its entry, so positions
// never shift.
HitTerms cutHits(const std::vector<store::Hit>& hits) {
  HitTerms out;
  out.words.reserve(hits.size());
  out.sets.reserve(hits.size());
  for (const store::Hit& hit : hits) {
    out.words.push_back(normalizedRetrievalTerms(retrievalHitText(hit)));
    out.sets.push_back(newRetrievalTermSet(out.words.back()));
  }
  return out;
}

directRetrievalSupportProfile buildProfile(std::string_view question, const std::vector<store::Hit>& hits,
                                           const HitTerms& cut) {
  directRetrievalSupportProfile profile;
  TermSet queryTerms = meaningfulRetrievalQueryTermsInPassages(question, hits);
  profile.comparison = crossSourceQuery(question);
  profile.supportTerms = directRetrievalSupportTerms(question, queryTerms, profile.comparison);
  directRetrievalDistinctiveSelection selection =
      distinctiveTermsOf(question, profile.supportTerms, hits, cut.sets, profile.comparison);
  // The anchor terms join the support terms only after the selection was made from the question's
  // own terms. They must be in before n is taken, since hitSupport counts them as matched.
  if (!selection.sourceAnchorPhrase.empty()) {
    profile.supportTerms.insert(selection.sourceAnchorTerms.begin(), selection.sourceAnchorTerms.end());
  }
  const int64_t n = static_cast<int64_t>(profile.supportTerms.size());
  // A one-term question asks for 1 match and a longer one for 2, while a comparison asks for 1, as
  // a passage may cover just one side. With no support terms this is 0, but such a hit still fails
  // for want of a distinctive term.
  profile.passageRequired = std::min<int64_t>(profile.comparison ? 1 : 2, n);
  // Numbers must appear in the passage text itself. Those of the source's name are exempt, because
  // a title may show them while the text does not; the selection can still require them through
  // its own requiredTextTerms.
  for (const std::string& t : profile.supportTerms) {
    if (retrievalTermContainsNumber(t) && !selection.sourceAnchorTerms.contains(t)) profile.requiredTextTerms.insert(t);
  }
  profile.requiredTextTerms.insert(selection.requiredTextTerms.begin(), selection.requiredTextTerms.end());
  if (profile.comparison) profile.comparisonIdentityPhrases = comparisonProtectedIdentityPhrases(question);
  // The moves come last, since the selection's anchor terms are read above.
  profile.distinctiveTerms = std::move(selection.topicTerms);
  profile.sourceAnchorTerms = std::move(selection.sourceAnchorTerms);
  profile.sourceAnchorPhrase = std::move(selection.sourceAnchorPhrase);
  return profile;
}

directRetrievalHitMatch hitSupport(const store::Hit& hit, const std::vector<std::string>& hitWords,
                                   const retrievalTermSet& set, const directRetrievalSupportProfile& profile) {
  directRetrievalHitMatch match;
  bool requiredTextSatisfied = true;
  // In a comparison the required terms may be spread over several passages, so a single hit is not
  // held to them here; retrievalHasDirectLexicalSupport checks them over all qualifying hits
  // together.
  if (!profile.comparison) {
    for (const std::string& t : profile.requiredTextTerms) {
      if (!set.has(t)) {
        requiredTextSatisfied = false;
        break;
      }
    }
  }
  bool hasTopicDistinctive = false;
  for (const std::string& t : profile.supportTerms) {
    if (!set.has(t)) continue;
    match.terms.insert(t);
    // Only terms found in the text count as distinctive; anchor terms credited from a title below
    // do not set this flag.
    hasTopicDistinctive = hasTopicDistinctive || profile.distinctiveTerms.contains(t);
  }
  bool anchorsSatisfied = true;
  // A visible source name credits all its terms at once, even those the text lacks. As match.terms
  // is a set, a term found both ways counts once in matched, which is why the count is taken
  // afterwards.
  if (!profile.sourceAnchorPhrase.empty()) {
    anchorsSatisfied = hitHasVisibleSourcePhrase(hit, profile.sourceAnchorPhrase);
    if (anchorsSatisfied) match.terms.insert(profile.sourceAnchorTerms.begin(), profile.sourceAnchorTerms.end());
  }
  match.matched = static_cast<int64_t>(match.terms.size());
  for (size_t k = 0; k < profile.comparisonIdentityPhrases.size(); ++k) {
    if (normalizedTermsContainPhrase(hitWords, profile.comparisonIdentityPhrases[k])) {
      match.comparisonIdentities.push_back(static_cast<int64_t>(k));
    }
  }
  // One of the compared things is enough for a single hit; whether all of them are covered is
  // settled over the whole list.
  const bool identitySatisfied = profile.comparisonIdentityPhrases.empty() || !match.comparisonIdentities.empty();
  match.qualifies = requiredTextSatisfied && anchorsSatisfied && identitySatisfied && hasTopicDistinctive &&
                    match.matched >= profile.passageRequired;
  return match;
}

// A NaN score fails the comparison with the floor, so such a hit is dropped here.
std::vector<store::Hit> admittedHits(const std::vector<store::Hit>& hits, double scoreFloor) {
  std::vector<store::Hit> out;
  for (const store::Hit& hit : hits) {
    if (hit.Score >= scoreFloor) out.push_back(hit);
  }
  return out;
}

// A score for ordering: NaN, which no search reports, sorts as the lowest
// score so that the order stays a strict weak ordering.
double sortScore(const store::Hit& hit) {
  return std::isnan(hit.Score) ? -std::numeric_limits<double>::infinity() : hit.Score;
}

// Positions of the hits in the valve's order: qualifying hits by more
// matched terms, then higher score; the rest after them in input order.
std::vector<size_t> evidenceOrder(const std::vector<store::Hit>& hits,
                                  const std::vector<directRetrievalHitMatch>& matches) {
  std::vector<size_t> order(hits.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Among qualifying hits, 3 matched terms at score 0.4 come before 2 at score 0.9, as the score
  // only breaks ties. Two hits that do not qualify compare as equal, so the stable sort leaves
  // them in input order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const directRetrievalHitMatch& x = matches[a];
    const directRetrievalHitMatch& y = matches[b];
    if (x.qualifies != y.qualifies) return x.qualifies;
    if (!x.qualifies) return false;
    if (x.matched != y.matched) return x.matched > y.matched;
    return sortScore(hits[a]) > sortScore(hits[b]);
  });
  return order;
}

std::vector<directRetrievalHitMatch> matchAll(const std::vector<store::Hit>& hits, const HitTerms& cut,
                                              const directRetrievalSupportProfile& profile) {
  std::vector<directRetrievalHitMatch> out;
  out.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) out.push_back(hitSupport(hits[i], cut.words[i], cut.sets[i], profile));
  return out;
}

}  // namespace

TermSet directRetrievalSupportTerms(std::string_view question, const TermSet& queryTerms, bool comparison) {
  if (!comparison) return queryTerms;
  std::vector<std::string> words = comparisonQueryWords(question);
  // The set holds views into words, so words must outlive it and stay unchanged.
  std::unordered_set<std::string_view> present(words.begin(), words.end());
  TermSet out;
  for (const std::string& t : queryTerms) {
    if (!directRetrievalComparisonWord(t) && present.contains(t)) out.insert(t);
  }
  return out;
}

directRetrievalSupportProfile buildDirectRetrievalSupportProfile(std::string_view question,
                                                                 const std::vector<store::Hit>& hits) {
  return buildProfile(question, hits, cutHits(hits));
}

directRetrievalHitMatch directRetrievalHitSupport(const store::Hit& hit, const directRetrievalSupportProfile& profile) {
  std::vector<std::string> words = normalizedRetrievalTerms(retrievalHitText(hit));
  retrievalTermSet set = newRetrievalTermSet(words);
  return hitSupport(hit, words, set, profile);
}

bool retrievalHasDirectLexicalSupport(std::string_view question, const std::vector<store::Hit>& hits,
                                      double scoreFloor) {
  // The floor is applied before the profile is built, so hits below it affect neither the document
  // counts nor the distinctive terms.
  std::vector<store::Hit> admitted = admittedHits(hits, scoreFloor);
  if (admitted.empty()) return false;
  HitTerms cut = cutHits(admitted);
  directRetrievalSupportProfile profile = buildProfile(question, admitted, cut);
  if (profile.supportTerms.empty() || profile.distinctiveTerms.empty()) return false;
  const int64_t n = static_cast<int64_t>(profile.supportTerms.size());
  // One support term requires 1, two to four require 2, and five or more require 3.
  const int64_t required = n >= 5 ? 3 : std::min<int64_t>(2, n);

  TermSet covered;
  std::unordered_set<int64_t> identities;
  std::unordered_set<std::string_view> documents;
  bool concentrated = false;
  for (size_t i = 0; i < admitted.size(); ++i) {
    directRetrievalHitMatch match = hitSupport(admitted[i], cut.words[i], cut.sets[i], profile);
    if (!match.qualifies) continue;
    // Only qualifying hits add coverage; terms seen in a rejected passage do not help the list as
    // a whole.
    covered.insert(match.terms.begin(), match.terms.end());
    identities.insert(match.comparisonIdentities.begin(), match.comparisonIdentities.end());
    std::string_view doc = retrievalPayloadText(admitted[i], "doc_id");
    // Hits without a "doc_id" are not counted as documents, so a comparison cannot reach two
    // sources through them.
    if (!doc.empty()) documents.insert(doc);
    concentrated = concentrated || match.matched >= required;
  }
  int64_t coveredSupport = 0;
  for (const std::string& t : profile.supportTerms) coveredSupport += covered.contains(t) ? 1 : 0;
  // Besides the fixed minimum, at least half of the support terms must be covered. With n = 6, 3
  // suffice; with n = 7, 3 fail because 6 < 7, so 4 are needed. If no hit qualified, coverage is 0
  // and the answer is false.
  if (coveredSupport < required || 2 * coveredSupport < n) return false;
  // For a question that is no comparison, hitSupport has already held each qualifying hit to these
  // terms; for a comparison this is where they are enforced.
  for (const std::string& t : profile.requiredTextTerms) {
    if (!covered.contains(t)) return false;
  }
  if (!profile.comparison) return concentrated;
  // The set holds distinct phrase positions, so equal sizes mean that each compared thing was
  // found in some qualifying hit.
  if (!profile.comparisonIdentityPhrases.empty() && identities.size() < profile.comparisonIdentityPhrases.size()) {
    return false;
  }
  return documents.size() >= 2;
}

std::vector<store::Hit> rerankDirectSourceHits(std::string_view question, const std::vector<store::Hit>& hits,
                                               int64_t limit) {
  if (hits.empty() || limit <= 0) return {};
  HitTerms cut = cutHits(hits);
  directRetrievalSupportProfile profile = buildProfile(question, hits, cut);
  if (profile.supportTerms.empty() || profile.distinctiveTerms.empty()) return {};
  std::vector<directRetrievalHitMatch> matches = matchAll(hits, cut, profile);
  std::vector<store::Hit> out;
  for (size_t i : evidenceOrder(hits, matches)) {
    // Qualifying hits are sorted to the front, so the first one that does not qualify ends the
    // list.
    if (!matches[i].qualifies || static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(hits[i]);
  }
  return out;
}

std::vector<store::Hit> orderAcceptedEvidence(std::string_view question, const std::vector<store::Hit>& floored,
                                              int64_t limit) {
  if (floored.empty() || limit <= 0) return {};
  HitTerms cut = cutHits(floored);
  // An empty profile is no reason to stop here: no hit qualifies then, and the result is the input
  // order cut to limit.
  directRetrievalSupportProfile profile = buildProfile(question, floored, cut);
  std::vector<directRetrievalHitMatch> matches = matchAll(floored, cut, profile);
  std::vector<store::Hit> out;
  for (size_t i : evidenceOrder(floored, matches)) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(floored[i]);
  }
  return out;
}

bool retrievalWordingUnverifiable(std::string_view question, const std::vector<store::Hit>& hits, double scoreFloor) {
  std::vector<store::Hit> admitted = admittedHits(hits, scoreFloor);
  if (admitted.empty()) return false;
  directRetrievalSupportProfile profile = buildDirectRetrievalSupportProfile(question, admitted);
  // The check for support terms is needed because retrievalSupportTermsVisible is true for an
  // empty set.
  return !profile.supportTerms.empty() && profile.distinctiveTerms.empty() &&
         retrievalSupportTermsVisible(profile.supportTerms, admitted);
}

bool retrievalSupportTermsVisible(const TermSet& supportTerms, const std::vector<store::Hit>& hits) {
  // One set gathers the terms of all hits and fields, so one term may come from a title and
  // another from a different hit's text.
  retrievalTermSet set;
  for (const store::Hit& hit : hits) {
    for (std::string_view key : {"title", "system", "text", "section_path"}) {
      for (const std::string& t : normalizedRetrievalTerms(retrievalPayloadText(hit, key))) set.add(t);
    }
  }
  for (const std::string& t : supportTerms) {
    if (!retrievalDistinctivenessScaffold(t) && !set.has(t)) return false;
  }
  return true;
}

}  // namespace vemo::retrieval
