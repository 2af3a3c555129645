/*
 * Picks the question terms a passage must show by trying readings of the question in a fixed
 * order, from a named source down to the rarest words. A reading that applies but is not borne out
 * by the hits often ends the search with an empty selection instead of giving way to a weaker one,
 * so an empty result means refusal, not freedom from conditions. The Selector counts documents per
 * term once, when it is built, and the later steps share those counts. The token functions split
 * the question into words and rank how much each looks like an identifier, which feeds the marked
 * step.
 */
#include "internal/retrieval/distinctive_terms.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal/retrieval/attribution.h"
#include "internal/retrieval/comparison_terms.h"
#include "internal/retrieval/distinctive_terms_internal.h"
#include "internal/retrieval/passage_terms.h"
#include "internal/retrieval/question_subject.h"
#include "internal/retrieval/source_anchor.h"
#include "internal/retrieval/term_scan.h"
#include "internal/retrieval/term_words.h"
#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"

namespace vemo::retrieval {
namespace {

// The payload keys whose whole value may name a source, in test order.
constexpr std::string_view visibleWholeSourceIdentityFields[] = {"title", "system"};

// Apostrophe, hyphen-minus, U+2010 to U+2014 and U+2019.
bool contextWordConnector(char32_t r) { return r == U'\'' || r == U'-' || (r >= 0x2010 && r <= 0x2014) || r == 0x2019; }

// Connectors are kept at the ends of a token too: "dogs'" retains its apostrophe and so reaches
// tier 2.
bool tokenKept(char32_t r) { return termscan::isLetterOrNumber(r) || contextWordConnector(r); }

// The question tokens: white-space fields of the NFC text trimmed of every
// character that is no letter, number or connector; empty ones dropped.
template <class F>
void forEachQuestionToken(std::string_view query, F&& f) {
  termscan::withNFC(query, [&](std::string_view s) {
    int index = 0;
    for (std::string_view field : core::Fields(s)) {
      // Only the ends are trimmed: "(P7)?" becomes "P7", while punctuation inside a token stays.
      std::string_view token = core::TrimFunc(field, [](char32_t r) { return !tokenKept(r); });
      if (token.empty()) continue;
      // The index counts kept tokens, not fields. In "... Paris" the dots are dropped and "Paris"
      // gets index 0, so its capital is taken as that of a first word.
      f(token, index++);
    }
  });
}

bool containsNumber(const TermSet& terms) {
  return std::any_of(terms.begin(), terms.end(), [](const std::string& t) { return retrievalTermContainsNumber(t); });
}

// Hit positions grouped by document key: "doc_id" when it is non-empty text,
// otherwise a key of the hit's own.
std::vector<size_t> documentOfHit(const std::vector<store::Hit>& hits, size_t& documents) {
  std::unordered_map<std::string_view, size_t> ids;
  std::vector<size_t> out(hits.size());
  documents = 0;
  // Document ids "a", none, "a", "b" give 0, 1, 0, 2 and documents = 3. A hit without an id takes
  // a number of its own, so it is never merged with another hit.
  for (size_t i = 0; i < hits.size(); ++i) {
    std::string_view id = retrievalPayloadText(hits[i], "doc_id");
    if (id.empty()) {
      out[i] = documents++;
      continue;
    }
    auto [it, inserted] = ids.emplace(id, documents);
    if (inserted) ++documents;
    out[i] = it->second;
  }
  return out;
}

// Keeps a view of the question and a reference to the support terms, so both must outlive it. The
// hits and their sets are read only in the constructor, where hitSets[i] must hold the terms of
// hits[i].
class Selector {
 public:
  Selector(std::string_view query, const TermSet& supportTerms, const std::vector<store::Hit>& hits,
           const std::vector<retrievalTermSet>& hitSets)
      : query_(query), supportTerms_(supportTerms) {
    for (const std::string& t : supportTerms) {
      if (!retrievalDistinctivenessScaffold(t)) candidates_.insert(t);
    }
    // When the question has nothing but scaffold words, they become the candidates themselves,
    // since otherwise no term could be chosen.
    if (candidates_.empty()) candidates_ = supportTerms;
    std::vector<size_t> docOf = documentOfHit(hits, documents_);
    for (const std::string& t : candidates_) {
      // Counts documents, not hits: three passages of one document that hold the term add 1. Once
      // a document is counted, its other hits are not looked up.
      std::unordered_set<size_t> docs;
      for (size_t i = 0; i < hits.size(); ++i) {
        if (!docs.contains(docOf[i]) && hitSets[i].has(t)) docs.insert(docOf[i]);
      }
      // A term found nowhere is stored with 0, which classify and rarest test for.
      frequency_[t] = docs.size();
    }
  }

  size_t frequency(const std::string& t) const {
    auto it = frequency_.find(t);
    return it == frequency_.end() ? 0 : it->second;
  }

  // The classification of selected terms; nullopt when one occurs in no document.
  std::optional<directRetrievalDistinctiveSelection> classify(const TermSet& selected) const {
    directRetrievalDistinctiveSelection out;
    // Walks the question's own terms, so a selected term that the question's cut does not yield is
    // left out.
    for (std::string& t : orderedDistinctiveQueryTerms(query_, selected)) {
      // A selected term that is no candidate, such as a scaffold word, is skipped rather than
      // failing the selection. The result can therefore be present and yet empty.
      if (!candidates_.contains(t)) continue;
      // One absent term rejects the whole selection: with "alpha" in two documents and "beta" in
      // none, the result is nullopt and not just "alpha".
      if (frequency(t) == 0) return std::nullopt;
      out.topicTerms.insert(std::move(t));
    }
    return out;
  }

  // For callers that need not tell "a term is absent" from "nothing was selected"; both come out
  // empty.
  directRetrievalDistinctiveSelection classifyOrEmpty(const TermSet& selected) const {
    return classify(selected).value_or(directRetrievalDistinctiveSelection{});
  }

  // The marked step: nullopt when the question has no marked terms.
  std::optional<directRetrievalDistinctiveSelection> marked() const {
    TermSet terms = markedDistinctiveQueryTerms(query_, supportTerms_);
    // Only this nullopt lets markedOr go on to the rarest terms. Marked terms that no document
    // holds give an empty selection instead, which stops the fallback.
    if (terms.empty()) return std::nullopt;
    TermSet subject;
    // A term with a number says little without the thing it belongs to, so the subject joins the
    // distinctive terms and must also appear in the text.
    if (containsNumber(terms)) {
      subject = auxiliaryQuestionSubjectTerms(query_, supportTerms_);
      terms.insert(subject.begin(), subject.end());
    }
    directRetrievalDistinctiveSelection out = classifyOrEmpty(terms);
    out.requiredTextTerms.insert(subject.begin(), subject.end());
    return out;
  }

  directRetrievalDistinctiveSelection rarest() const {
    std::vector<std::string> ordered = orderedDistinctiveQueryTerms(query_, candidates_);
    // If the first candidate in question order occurs in no document, the step gives up rather
    // than build on the remaining words.
    if (ordered.empty() || frequency(ordered.front()) == 0) return {};
    // Starts above any possible count. The first ordered candidate is known to occur, so the loop
    // below always lowers it to a real count.
    size_t lowest = documents_ + 1;
    for (const std::string& t : candidates_) {
      size_t f = frequency(t);
      if (f > 0 && f < lowest) lowest = f;
    }
    TermSet rare;
    // Frequencies 3, 1, 1 and 0 give lowest = 1 and select the two terms in the middle; the absent
    // term is passed over. All ties are kept.
    for (const std::string& t : candidates_) {
      if (frequency(t) == lowest) rare.insert(t);
    }
    return classifyOrEmpty(rare);
  }

  directRetrievalDistinctiveSelection markedOr(bool rarestFallback) const {
    if (auto m = marked()) return std::move(*m);
    return rarestFallback ? rarest() : directRetrievalDistinctiveSelection{};
  }

 private:
  std::string_view query_;
  const TermSet& supportTerms_;
  TermSet candidates_;
  size_t documents_ = 0;
  std::unordered_map<std::string, size_t, TermHash, std::equal_to<>> frequency_;
};

}  // namespace

std::string_view retrievalPayloadText(const store::Hit& hit, std::string_view key) {
  auto it = hit.Payload.find(std::string(key));
  if (it == hit.Payload.end() || !it->second.IsString()) return {};
  return it->second.String();
}

int distinctiveQueryTokenTier(std::string_view token, int lexicalIndex) {
  int letters = 0, upper = 0;
  bool firstUpper = false, number = false, connector = false;
  core::ForEachRune(token, [&](char32_t r, size_t, size_t) {
    if (core::IsLetter(r)) {
      if (letters++ == 0) firstUpper = core::IsUpper(r);
      if (core::IsUpper(r)) ++upper;
    } else if (core::IsNumber(r)) {
      number = true;
    } else if (contextWordConnector(r)) {
      connector = true;
    }
  });
  // Lower-casing first lets "SMITH'S" pass as possessive too; both the straight and the curly
  // apostrophe are tried.
  std::string lower = core::ToLower(token);
  bool possessive = lower.ends_with("'s") || lower.ends_with("\u2019s");
  // The strongest sign wins: "O'Brien" has two capitals and gets 3 despite its apostrophe,
  // "e-mail" gets 2, and "Paris" gets 1, or 0 as the first token, where a capital may only mark
  // the start of the sentence.
  if (possessive || number || upper >= 2) return 3;
  if (connector) return 2;
  if (lexicalIndex > 0 && firstUpper) return 1;
  return 0;
}

TermSet markedDistinctiveQueryTerms(std::string_view query, const TermSet& supportTerms) {
  // marked holds the terms of the best tier seen so far; side holds those of number-free tokens of
  // any tier above 0, kept in case a number wins.
  TermSet marked, side;
  int best = 0;
  bool bestNumber = false;
  forEachQuestionToken(query, [&](std::string_view token, int index) {
    int tier = distinctiveQueryTokenTier(token, index);
    if (tier <= 0) return;
    bool number = false;
    core::ForEachRune(token, [&](char32_t r, size_t, size_t) { number = number || core::IsNumber(r); });
    std::vector<std::string> terms = normalizedRetrievalTerms(token);
    if (!number) {
      for (const std::string& t : terms) {
        if (supportTerms.contains(t)) side.insert(t);
      }
    }
    // A higher tier discards what lower ones gathered, even if the new token adds no support term,
    // so the result can be empty although some token was marked.
    if (tier > best) {
      marked.clear();
      best = tier;
      bestNumber = number;
    } else if (tier == best && number) {
      bestNumber = true;
    }
    if (tier == best) {
      for (const std::string& t : terms) {
        if (supportTerms.contains(t)) marked.insert(t);
      }
    }
  });
  // In "Does Pump P7 leak", "Pump" (tier 1) is marked first and then cleared by "P7" (tier 3). As
  // "P7" has a number, "pump" returns from side, and the result holds both if both are support
  // terms.
  if (bestNumber) marked.insert(side.begin(), side.end());
  return marked;
}

bool retrievalQueryMarksIdentifier(std::string_view query, const TermSet& terms) {
  if (terms.empty()) return false;
  bool found = false;
  forEachQuestionToken(query, [&](std::string_view token, int index) {
    // The walk cannot be broken off, so later tokens are skipped through this flag.
    if (found || distinctiveQueryTokenTier(token, index) <= 0) return;
    for (const std::string& t : normalizedRetrievalTerms(token)) {
      if (terms.contains(t)) found = true;
    }
  });
  return found;
}

std::vector<std::string> orderedDistinctiveQueryTerms(std::string_view query, const TermSet& candidates) {
  std::vector<std::string> out;
  TermSet seen;
  for (std::string& t : normalizedRetrievalTerms(query)) {
    // seen takes a copy before t is moved out, so the move is sound. The first place of a repeated
    // term decides its order, which rarest relies on.
    if (candidates.contains(t) && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

bool visibleSourceIdentityEqualsPhrase(std::string_view identity, const std::vector<std::string>& phrase) {
  bool format = false;
  core::ForEachRune(identity, [&](char32_t r, size_t, size_t) { format = format || core::IsFormat(r); });
  // Tested on the raw text before it is cut, so the outcome does not hang on how the term cutter
  // treats such invisible characters.
  if (format) return false;
  return normalizedTermsEqualPhrase(normalizedRetrievalTerms(identity), phrase);
}

bool hitHasVisibleSourcePhrase(const store::Hit& hit, const std::vector<std::string>& phrase) {
  // Without this, a missing field, which reads as empty text, might equal an empty phrase.
  if (phrase.empty()) return false;
  for (std::string_view key : visibleWholeSourceIdentityFields) {
    if (visibleSourceIdentityEqualsPhrase(retrievalPayloadText(hit, key), phrase)) return true;
  }
  // Bringing both separators to one form allows a single split. A slash without spaces, as in
  // "TCP/IP", stays inside its component, and a component must match as a whole: "User Guide" does
  // not show "Guide".
  std::string path = core::ReplaceAll(retrievalPayloadText(hit, "section_path"), " / ", " > ");
  for (std::string_view component : core::Split(path, " > ")) {
    if (visibleSourceIdentityEqualsPhrase(component, phrase)) return true;
  }
  return false;
}

directRetrievalDistinctiveSelection distinctiveTermsOf(std::string_view query, const TermSet& supportTerms,
                                                       const std::vector<store::Hit>& hits,
                                                       const std::vector<retrievalTermSet>& hitSets, bool comparison) {
  if (supportTerms.empty()) return {};
  Selector selector(query, supportTerms, hits, hitSets);

  SourceAnchorTerms anchored = sourceAnchoredQuestionTerms(query, supportTerms);
  // The question points to a source but no phrase could be read from it, so no later step may
  // stand in with other terms.
  if (anchored.isExplicit && anchored.sourcePhrase.empty()) return {};
  if (!anchored.sourcePhrase.empty()) {
    auto shown = [&](const std::vector<std::string>& phrase) {
      return std::any_of(hits.begin(), hits.end(),
                         [&](const store::Hit& h) { return hitHasVisibleSourcePhrase(h, phrase); });
    };
    UndelimitedSourceTerms longer = accordingToUndelimitedSourceQuestionTerms(query, supportTerms);
    // A longer reading of the source name replaces the shorter one only if a hit shows it. If none
    // does, the shorter one stands, unless the longer reading insists on being visible, in which
    // case nothing is selected.
    if (longer.ok && longer.sourcePhrase.size() > anchored.sourcePhrase.size()) {
      if (shown(longer.sourcePhrase)) {
        anchored.sourcePhrase = std::move(longer.sourcePhrase);
        anchored.sourceTerms = std::move(longer.sourceTerms);
        anchored.topicTerms = std::move(longer.topicTerms);
        // These terms were worked out for the shorter phrase and do not carry over.
        anchored.requiredTopicTerms.clear();
      } else if (longer.requiresVisible) {
        return {};
      }
    }
    if (!shown(anchored.sourcePhrase)) return {};
    directRetrievalDistinctiveSelection out;
    out.sourceAnchorPhrase = anchored.sourcePhrase;
    out.sourceAnchorTerms = anchored.sourceTerms;
    out.topicTerms = anchored.topicTerms;
    out.requiredTextTerms = anchored.requiredTopicTerms;
    // With no topic beside the source, the name itself becomes the topic and is also required in
    // the text, so a matching title alone does not make a passage qualify.
    if (anchored.topicTerms.empty()) {
      for (const std::string& t : anchored.sourceTerms) {
        if (supportTerms.contains(t) && !retrievalDistinctivenessScaffold(t)) {
          out.topicTerms.insert(t);
          out.requiredTextTerms.insert(t);
        }
      }
    }
    if (!out.topicTerms.empty() || !out.sourceAnchorTerms.empty()) return out;
  }

  if (comparison) {
    TermSet operands = comparisonDistinctiveQueryTerms(query, supportTerms);
    // Once operands are found there is no fallback: if one of them occurs in no document, the
    // selection is empty.
    if (!operands.empty()) return selector.classifyOrEmpty(operands);
    return selector.markedOr(true);
  }
  TermSet subject = copularQuestionSubjectTerms(query, supportTerms);
  if (subject.empty()) return selector.markedOr(true);
  // Returned even when classified holds no terms; only a subject term missing from all documents
  // leads on.
  if (auto classified = selector.classify(subject)) return std::move(*classified);
  // A missing subject that looks like an identifier must not be replaced by other wording.
  // Otherwise marked tokens may still serve, but not the rarest terms, which could be unrelated to
  // the subject.
  if (retrievalQueryMarksIdentifier(query, subject)) return {};
  return selector.markedOr(false);
}

directRetrievalDistinctiveSelection directRetrievalDistinctiveTerms(std::string_view query, const TermSet& supportTerms,
                                                                    const std::vector<store::Hit>& hits,
                                                                    bool comparison) {
  if (supportTerms.empty()) return {};
  std::vector<retrievalTermSet> hitSets;
  hitSets.reserve(hits.size());
  // Builds the sets in hit order, as distinctiveTermsOf pairs them with the hits by position;
  // callers that already hold such sets call that function directly and spare this second cut.
  for (const store::Hit& hit : hits)
    hitSets.push_back(newRetrievalTermSet(normalizedRetrievalTerms(retrievalHitText(hit))));
  return distinctiveTermsOf(query, supportTerms, hits, hitSets, comparison);
}

}  // namespace vemo::retrieval
