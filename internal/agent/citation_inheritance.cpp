/*
 * Gives drafted sentences that copy a source passage nearly word for word that passage's citation
 * number, and removes sentences that echo the writer prompt's examples. Both linking functions cut
 * the draft into units, skip those covered, exempt or already marked, and let spanRun decide
 * whether a unit matches a candidate passage. One takes its candidate from the neighbouring units'
 * markers, the other compares all usable sources. Accepted units are gathered as placements and
 * written in one pass at the end, so unit offsets keep pointing into the unchanged draft. Passages
 * must enter the table before a sentence is prepared.
 */
#include "internal/agent/citation_inheritance.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "internal/agent/search_query.h"
#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"
#include "internal/retrieval/symbol_match.h"
#include "internal/retrieval/word_set.h"

namespace vemo::agent {
namespace {

// Such a word outside the copied run can reverse or narrow what the passage says, so spanRun then
// refuses the match however long the run is; inside the run it is the passage's own.
constexpr std::array<std::string_view, 16> kCarryFlipWords = {
    "no",      "not",    "never",  "none",      "nor",      "neither", "cannot",  "cant",
    "without", "unless", "except", "excluding", "excluded", "only",    "instead", "any"};
// Right before a marker, these words show that the marker took the place of the value, as in "The
// limit is [2]."
constexpr std::array<std::string_view, 10> kFactSlotConnectors = {"is",   "are",   "was", "were",   "be",
                                                                  "been", "being", "am",  "equals", "reads"};

const retrieval::WordSet& carryFlipWords() {
  static const retrieval::WordSet set{std::span<const std::string_view>(kCarryFlipWords)};
  return set;
}

const retrieval::WordSet& factSlotConnectors() {
  static const retrieval::WordSet set{std::span<const std::string_view>(kFactSlotConnectors)};
  return set;
}

// The keys of the writer prompt's two example sentences.
const std::array<std::string, 2>& writerCitationExampleLeaks() {
  static const std::array<std::string, 2> keys = {citationExampleKey("The deadline is Tuesday [1]."),
                                                  citationExampleKey("<your own sentence about the passage> [1].")};
  return keys;
}

// Period, exclamation and question marks, comma, semicolon, colon, quotes,
// apostrophes, closing brackets, asterisk, underscore, backquote.
constexpr std::string_view kAfterMarkerTrim = ".!?,;:\"\u201C\u201D'\u2019)]}*_`";
constexpr std::string_view kConnectorTrim = "\"\u201C\u201D'\u2019*_`";

// Callers that go on to tokenize pass a space as the replacement, so the words around a marker do
// not fuse: "rate[1]limit" becomes "rate limit".
std::string withoutMarkers(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (auto m = findCitationMarker(text, 0); m; m = findCitationMarker(text, m->end)) {
    out.append(text, copied, m->start - copied);
    out += replacement;
    copied = m->end;
  }
  out.append(text, copied);
  return out;
}

std::vector<std::string> splitTokens(std::string_view normal) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < normal.size()) {
    size_t end = normal.find(' ', start);
    if (end == std::string_view::npos) end = normal.size();
    if (end > start) out.emplace_back(normal.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool hasMarker(std::string_view text) { return findCitationMarker(text, 0).has_value(); }

bool hasAvailableSource(const Source& s) { return s.N > 0 && !core::TrimSpace(s.Text).empty(); }

// The tokens of a call interned as small integers, so that a passage's
// suffix automaton and its vocabulary test work on numbers.
class tokenInterner {
 public:
  // Ids are dense from 0 in order of first sight, so each one can index a vector of size()
  // entries, as the vocabulary test does.
  int32_t intern(std::string_view token) {
    if (auto it = ids_.find(token); it != ids_.end()) return it->second;
    const auto id = static_cast<int32_t>(ids_.size());
    ids_.emplace(std::string(token), id);
    return id;
  }
  // The id, or -1 for a token no passage holds.
  int32_t find(std::string_view token) const {
    auto it = ids_.find(token);
    return it == ids_.end() ? -1 : it->second;
  }
  size_t size() const { return ids_.size(); }

 private:
  // The transparent hash and equality let a string_view be looked up without building a string.
  std::unordered_map<std::string, int32_t, retrieval::TermHash, std::equal_to<>> ids_;
};

// One passage prepared once per call: its token ids, then, on first use,
// which ids it holds and the suffix automaton over its tokens.
struct preparedPassage {
  std::vector<int32_t> ids;
  std::vector<bool> holds;  // ids interned after this was built are not held
  std::optional<retrieval::SuffixAutomaton> automaton;
};

struct preparedSentence {
  std::vector<std::string> tokens;
  std::vector<int32_t> ids;  // empty when some token is in no passage
};

// Looks tokens up without interning them, so draft words never enter the vocabulary. One unknown
// token empties ids, because spanRun wants every token of the sentence in the passage.
preparedSentence prepareSentence(std::string_view unit, const tokenInterner& interner) {
  preparedSentence out;
  out.tokens = citationSentenceTokens(unit);
  if (static_cast<int>(out.tokens.size()) < adjacentCitationMinTokens) return out;
  out.ids.reserve(out.tokens.size());
  for (const std::string& t : out.tokens) {
    int32_t id = interner.find(t);
    if (id < 0) {
      out.ids.clear();
      return out;
    }
    out.ids.push_back(id);
  }
  return out;
}

// The longest run from the match lengths of every sentence end: the first
// end that reaches the maximum.
tokenRun longestRunOf(const retrieval::SuffixAutomaton& automaton, std::span<const int32_t> sentence) {
  const std::vector<int32_t> lengths = automaton.matchLengths(sentence);
  tokenRun best;
  // The end is exclusive and the strict comparison keeps the earliest maximum: lengths 0, 1, 2, 0,
  // 1, 2 give length 2 and end 2, the tokens at 0 and 1.
  for (size_t y = 1; y < lengths.size(); ++y) {
    if (lengths[y] > best.length) best = {lengths[y], static_cast<int>(y)};
  }
  return best;
}

// The passages of one call over one interner. Passages may be added at any
// time; each is completed on its first look-up.
class passageTable {
 public:
  size_t add(std::string_view text) {
    const std::string normal = normalizeSearchQuery(text);
    std::vector<int32_t> ids;
    ids.reserve(normal.size() / 6 + 1);
    for (size_t start = 0; start < normal.size();) {
      size_t end = normal.find(' ', start);
      if (end == std::string::npos) end = normal.size();
      if (end > start) ids.push_back(interner_.intern(std::string_view(normal).substr(start, end - start)));
      start = end + 1;
    }
    passages_.push_back({std::move(ids), {}, std::nullopt});
    return passages_.size() - 1;
  }
  // Takes the tokens as they are; they match only if already in the normal form that
  // citationSentenceTokens produces.
  size_t addTokens(std::span<const std::string> tokens) {
    std::vector<int32_t> ids;
    ids.reserve(tokens.size());
    for (const std::string& t : tokens) ids.push_back(interner_.intern(t));
    passages_.push_back({std::move(ids), {}, std::nullopt});
    return passages_.size() - 1;
  }
  const tokenInterner& interner() const { return interner_; }
  // The passage with its vocabulary test.
  const preparedPassage& get(size_t i) {
    // A reference into passages_, so adding another passage may invalidate what this returns.
    preparedPassage& p = passages_[i];
    if (p.holds.empty() && !p.ids.empty()) {
      p.holds.assign(interner_.size(), false);
      for (int32_t id : p.ids) p.holds[static_cast<size_t>(id)] = true;
    }
    return p;
  }
  // The passage's suffix automaton, built when first asked for.
  const retrieval::SuffixAutomaton& automaton(size_t i) {
    preparedPassage& p = passages_[i];
    if (!p.automaton) p.automaton.emplace(p.ids);
    return *p.automaton;
  }

 private:
  tokenInterner interner_;
  std::vector<preparedPassage> passages_;
};

// The single acceptance test for a near copy: enough tokens, all of them in the passage, one
// contiguous run covering the required share, and no flip word outside that run. An empty result
// is a refusal.
passageRun spanRun(const preparedSentence& sentence, passageTable& table, size_t index) {
  const preparedPassage& passage = table.get(index);
  if (passage.ids.empty()) return {};
  const int n = static_cast<int>(sentence.tokens.size());
  if (n < adjacentCitationMinTokens || sentence.ids.empty()) return {};
  for (int32_t id : sentence.ids) {
    // Passages added after the vocabulary was sized can have higher ids. Those cannot belong to
    // this passage, and the bound check keeps them from indexing past its end.
    if (static_cast<size_t>(id) >= passage.holds.size() || !passage.holds[static_cast<size_t>(id)]) return {};
  }
  // The automaton is asked for only after the cheaper vocabulary test has passed, so a passage
  // that fails it for every sentence never has one built.
  const tokenRun run = longestRunOf(table.automaton(index), sentence.ids);
  // Rounds the required length up. Were the share 80 percent, 7 tokens would need (560 + 99) / 100
  // = 6 matching in a row, where plain division would accept 5.
  if (run.length < (n * adjacentCitationRunPercent + 99) / 100) return {};
  for (int i = 0; i < n; ++i) {
    if (i >= run.end - run.length && i < run.end) continue;
    if (carryFlipWords().contains(sentence.tokens[static_cast<size_t>(i)])) return {};
  }
  return {run.length, true};
}

struct citationPlacement {
  size_t start = 0;
  size_t end = 0;
  int number = 0;
};

// Placements must ascend and not overlap, since the text between them is copied by an unsigned
// difference of offsets. Both callers append them while walking the units in order.
std::string placeCitations(std::string_view draft, const std::vector<citationPlacement>& placements) {
  std::string out;
  out.reserve(draft.size() + placements.size() * 6);
  size_t copied = 0;
  for (const citationPlacement& p : placements) {
    out.append(draft, copied, p.start - copied);
    out += addCitationBeforePunctuation(draft.substr(p.start, p.end - p.start), p.number);
    copied = p.end;
  }
  out.append(draft, copied);
  return out;
}

std::string_view unitText(std::string_view draft, const citationCoverageUnit& u) {
  return draft.substr(u.start, u.end - u.start);
}

int parseNumber(std::string_view digits) {
  int n = 0;
  for (char c : digits) {
    // Checked before multiplying: n is at most 100,000,000 here, so the next value is at most
    // 1,000,000,009 and fits an int.
    if (n > 100'000'000) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// Judges the first marker: only further markers and closing punctuation may follow it, and the
// text before it must end in a separator or a connector word. "The deadline is [1]." qualifies;
// "The deadline is Tuesday [1]." does not, as its last word is "Tuesday". A unit with nothing
// before the marker does not qualify either.
bool citationStandsInFactSlot(std::string_view unit) {
  const auto marker = findCitationMarker(unit, 0);
  if (!marker) return false;
  std::string after = withoutMarkers(unit.substr(marker->end), "");
  std::string_view rest = core::TrimSpace(core::Trim(core::TrimSpace(after), kAfterMarkerTrim));
  if (!rest.empty()) return false;
  std::string_view before = core::TrimSpace(unit.substr(0, marker->start));
  if (before.empty()) return false;
  // Tested before the word list, because in "Deadline: [1]" the last word is "Deadline:", which is
  // no connector.
  for (std::string_view end : {":", "=", "-", "\u2013", "\u2014"}) {
    if (before.ends_with(end)) return true;
  }
  std::vector<std::string_view> words = core::Fields(before);
  if (words.empty()) return false;
  return factSlotConnectors().contains(core::ToLower(core::Trim(words.back(), kConnectorTrim)));
}

// One unit that states a fact is enough for false, and a draft without units is false too rather
// than true by default.
bool answerIsCitationInsteadOfFact(std::string_view draft) {
  const std::vector<citationCoverageUnit> units = citationCoverageUnits(draft, nullptr, "");
  if (units.empty()) return false;
  for (const citationCoverageUnit& u : units) {
    if (!citationStandsInFactSlot(unitText(draft, u))) return false;
  }
  return true;
}

std::string citationExampleKey(std::string_view text) {
  std::string key = normalizeSearchQuery(core::ReplaceAll(withoutMarkers(text, " "), citationUnavailableText, " "));
  // Removes the eight bytes of one leading "example ", so a sentence the draft labels as an
  // example gets the same key as the bare sentence.
  if (key.size() > 7 && key.starts_with("example ")) key.erase(0, 8);
  return key;
}

// Compares whole keys, so a sentence that merely contains an example is kept. A unit that is
// nothing but markers has no words to compare and is never an example.
bool citationUnitIsPromptExample(std::string_view text) {
  const std::string key = citationExampleKey(text);
  if (key.empty()) return false;
  for (const std::string& leak : writerCitationExampleLeaks()) {
    if (key == leak) return true;
  }
  return false;
}

citationEdit dropWriterPromptExample(std::string_view draft) {
  if (core::TrimSpace(draft).empty()) return {std::string(draft), 0};
  std::vector<citationCoverageUnit> selected;
  for (const citationCoverageUnit& u : citationCoverageUnits(draft, nullptr, "")) {
    if (citationUnitIsPromptExample(unitText(draft, u))) selected.push_back(u);
  }
  // With nothing to remove, the draft goes back byte for byte, without the spacing cleanup that
  // removeCitationUnits applies to the whole text.
  if (selected.empty()) return {std::string(draft), 0};
  return {removeCitationUnits(draft, selected), static_cast<int>(selected.size())};
}

std::string removeCitationUnits(std::string_view draft, std::span<const citationCoverageUnit> units) {
  std::string kept;
  kept.reserve(draft.size());
  std::vector<bool> touched;  // by line number of the old text
  size_t copied = 0;
  size_t line = 0;  // line feeds in draft[0, copied)
  for (const citationCoverageUnit& u : units) {
    // Skips a unit that overlaps an earlier one, comes out of order or runs past the draft; the
    // offset differences below are unsigned and rely on this.
    if (u.start < copied || u.end < u.start || u.end > draft.size()) continue;
    line += static_cast<size_t>(std::count(draft.begin() + static_cast<std::ptrdiff_t>(copied),
                                           draft.begin() + static_cast<std::ptrdiff_t>(u.start), '\n'));
    if (touched.size() <= line) touched.resize(line + 1, false);
    touched[line] = true;
    kept.append(draft, copied, u.start - copied);
    line += static_cast<size_t>(std::count(draft.begin() + static_cast<std::ptrdiff_t>(u.start),
                                           draft.begin() + static_cast<std::ptrdiff_t>(u.end), '\n'));
    copied = u.end;
  }
  kept.append(draft, copied);

  const std::vector<std::string_view> oldLines = core::Split(draft, "\n");
  const std::vector<std::string_view> newLines = core::Split(kept, "\n");
  std::vector<std::string> out;
  out.reserve(newLines.size());
  for (size_t k = 0; k < newLines.size(); ++k) {
    const bool removed = k < touched.size() && touched[k] && k < oldLines.size();
    std::string current(newLines[k]);
    if (removed) {
      // The offset comes from the old line, so the bytes ahead of its content survive and only the
      // content is tidied. Cutting "B." from "A. B. C." leaves two spaces, which become one.
      const size_t offset = citationLineContentOffset(oldLines[k]);
      if (current.size() >= offset) {
        std::string rest(core::TrimSpace(std::string_view(current).substr(offset)));
        while (rest.find("  ") != std::string::npos) rest = core::ReplaceAll(rest, "  ", " ");
        current = current.substr(0, offset) + rest;
      }
    }
    current.resize(core::TrimRight(current, " \t").size());
    // A line that was substantive and no longer is after the removal goes entirely instead of
    // staying as a remnant. Untouched lines stay, even blank ones.
    if (removed && !isSubstantiveCitationUnit(current) && isSubstantiveCitationUnit(oldLines[k])) continue;
    out.push_back(std::move(current));
  }
  // Dropped lines can bring blank lines together. The replacement repeats because one pass over
  // four line feeds still leaves three.
  std::string joined = core::JoinStrings(out, "\n");
  while (joined.find("\n\n\n") != std::string::npos) joined = core::ReplaceAll(joined, "\n\n\n", "\n\n");
  return std::string(core::TrimSpace(joined));
}

// Decides whether two units are close enough to share a citation: the bytes from from up to to may
// hold no letter or digit and at most one line feed. "\n- " passes, "\n2. " fails on its digit,
// and a blank line always separates. An empty gap passes; a negative, reversed or overlong range
// fails.
bool citationCarryGap(std::string_view draft, int64_t from, int64_t to) {
  if (from < 0 || to > static_cast<int64_t>(draft.size()) || to < from) return false;
  std::string_view gap = draft.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
  if (std::count(gap.begin(), gap.end(), '\n') > 1) return false;
  bool clear = true;
  core::ForEachRune(gap, [&](char32_t r, size_t, size_t) { clear = clear && !core::IsLetter(r) && !core::IsDigit(r); });
  return clear;
}

// Only adds to into, so calls for both neighbours build one set in which a repeated number counts
// once. Numbers without a usable source are ignored.
void collectAvailableCitations(std::string_view text, const citationNumberSet& available, citationNumberSet& into) {
  for (auto m = findCitationMarker(text, 0); m; m = findCitationMarker(text, m->end)) {
    if (available.contains(m->number)) into.emplace(m->number);
  }
}

// Uses the same normalizer as passageTable::add; if the two diverged, copied words would no longer
// compare equal.
std::vector<std::string> citationSentenceTokens(std::string_view unit) {
  return splitTokens(normalizeSearchQuery(core::ReplaceAll(withoutMarkers(unit, " "), citationUnavailableText, " ")));
}

// Unlike spanRun, this tolerates words the passage lacks; they only break the run. For the
// sentence "a b x c" and the passage "a b c" the result is length 2, end 2.
tokenRun longestTokenRun(std::span<const std::string> sentence, std::span<const std::string> passage) {
  if (sentence.empty() || passage.empty()) return {};
  tokenInterner interner;
  std::vector<int32_t> passageIDs;
  passageIDs.reserve(passage.size());
  for (const std::string& t : passage) passageIDs.push_back(interner.intern(t));
  // A token the passage lacks gets an id no transition carries.
  const int32_t absent = static_cast<int32_t>(interner.size());
  std::vector<int32_t> sentenceIDs;
  sentenceIDs.reserve(sentence.size());
  for (const std::string& t : sentence) {
    int32_t id = interner.find(t);
    sentenceIDs.push_back(id < 0 ? absent : id);
  }
  return longestRunOf(retrieval::SuffixAutomaton(passageIDs), sentenceIDs);
}

passageRun passageSpanRun(std::string_view unit, std::span<const std::string> passageTokens) {
  passageTable table;
  // Added before the sentence is prepared, or every token would be unknown. In a fresh table its
  // index is 0.
  table.addTokens(passageTokens);
  return spanRun(prepareSentence(unit, table.interner()), table, 0);
}

citationEdit inheritAdjacentPassageCitations(std::string_view draft, const std::vector<Source>& sources) {
  if (sources.empty() || core::TrimSpace(draft).empty()) return {std::string(draft), 0};
  citationNumberSet available;
  std::map<std::string, std::string_view, std::less<>> passageText;  // by number text, later wins
  for (const Source& s : sources) {
    if (!hasAvailableSource(s)) continue;
    std::string number = std::to_string(s.N);
    available.insert(number);
    passageText[number] = s.Text;
  }
  if (available.empty()) return {std::string(draft), 0};
  const std::vector<citationCoverageUnit> units = citationCoverageUnits(draft, &available, "open");

  // Only the passages that neighbours cite are read, each once.
  passageTable table;
  std::map<std::string, size_t, std::less<>> passageIndex;
  auto passageOf = [&](const std::string& number) {
    // The 0 is a placeholder until the passage is added. The look-up of its text cannot fail,
    // because numbers come from available, which is filled together with passageText.
    auto [it, added] = passageIndex.try_emplace(number, 0);
    if (added) it->second = table.add(passageText.find(number)->second);
    return it->second;
  };

  std::vector<citationPlacement> carries;
  for (size_t i = 0; i < units.size(); ++i) {
    const citationCoverageUnit& u = units[i];
    const std::string_view text = unitText(draft, u);
    if (u.covered || u.exempt || hasMarker(text)) continue;
    citationNumberSet numbers;
    // Neighbours are read from the original draft, so a citation granted in this pass does not
    // travel on: in "A [1]. B. C." only B can take 1, since B carries no marker when C is
    // considered.
    if (i > 0 && citationCarryGap(draft, static_cast<int64_t>(units[i - 1].end), static_cast<int64_t>(u.start))) {
      collectAvailableCitations(unitText(draft, units[i - 1]), available, numbers);
    }
    if (i + 1 < units.size() &&
        citationCarryGap(draft, static_cast<int64_t>(u.end), static_cast<int64_t>(units[i + 1].start))) {
      collectAvailableCitations(unitText(draft, units[i + 1]), available, numbers);
    }
    // Both neighbours together must point to exactly one number. [2] on either or both sides gives
    // 2; [2] before and [3] after is ambiguous and leaves the unit uncited.
    if (numbers.size() != 1) continue;
    const std::string& number = *numbers.begin();
    // Comes before the sentence is prepared, since adding the passage is what makes its tokens
    // known to the interner.
    const size_t passage = passageOf(number);
    if (spanRun(prepareSentence(text, table.interner()), table, passage).ok) {
      carries.push_back({u.start, u.end, parseNumber(number)});
    }
  }
  if (carries.empty()) return {std::string(draft), 0};
  return {placeCitations(draft, carries), static_cast<int>(carries.size())};
}

citationEdit linkNearVerbatimReadPassages(std::string_view draft, const std::vector<Source>& sources) {
  if (sources.empty() || core::TrimSpace(draft).empty()) return {std::string(draft), 0};
  citationNumberSet available;
  std::vector<const Source*> read;
  for (const Source& s : sources) {
    if (!hasAvailableSource(s)) continue;
    available.insert(std::to_string(s.N));
    read.push_back(&s);
  }
  if (read.empty()) return {std::string(draft), 0};
  const std::vector<citationCoverageUnit> units = citationCoverageUnits(draft, &available, "open");

  std::unique_ptr<passageTable> table;
  // Passages are tokenized only when some unit is a candidate, so a draft that is fully cited
  // costs no passage work.
  auto prepare = [&] {
    if (table) return;
    table = std::make_unique<passageTable>();
    // Added in the order of read to an empty table, so table index p and read[p] are the same
    // source.
    for (const Source* s : read) table->add(s->Text);
  };

  std::vector<citationPlacement> links;
  for (const citationCoverageUnit& u : units) {
    const std::string_view text = unitText(draft, u);
    if (u.covered || u.exempt || hasMarker(text)) continue;
    prepare();
    const preparedSentence sentence = prepareSentence(text, table->interner());
    if (sentence.ids.empty()) continue;  // too short, or a token no passage holds
    int best = 0;
    const Source* winner = nullptr;
    // Set when a second passage equals the best run, because neither number is then better
    // founded, and cleared by a longer run. Runs of 8, 8 and 11 link the third source; 8, 11 and
    // 11 link none.
    bool tie = false;
    for (size_t p = 0; p < read.size(); ++p) {
      const passageRun run = spanRun(sentence, *table, p);
      if (!run.ok) continue;
      if (run.length > best) {
        best = run.length;
        winner = read[p];
        tie = false;
      } else if (run.length == best) {
        tie = true;
      }
    }
    if (winner != nullptr && !tie) links.push_back({u.start, u.end, winner->N});
  }
  if (links.empty()) return {std::string(draft), 0};
  return {placeCitations(draft, links), static_cast<int>(links.size())};
}

}  // namespace vemo::agent
