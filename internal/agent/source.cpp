#include "internal/agent/source.h"

#include <re2/re2.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "internal/agent/citation_units.h"
#include "internal/agent/search_query.h"
#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/source_basis.h"

namespace vemo::agent {
namespace {

// A run without line break or sentence punctuation, then at most one of
// ".!?". The excluded characters are ASCII, so the pattern runs over bytes
// (Latin-1) and every byte, valid UTF-8 or not, belongs to some sentence.
const re2::RE2& reAnswerSentence() {
  static const re2::RE2 re = [] {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return re2::RE2("[^\\n.!?]+[.!?]?", options);
  }();
  return re;
}

std::string payloadText(const store::PayloadMap& payload, std::string_view key) {
  auto it = payload.find(std::string(key));
  if (it == payload.end() || !it->second.IsString()) return {};
  return it->second.String();
}

bool isWorkingNoteBasis(std::string_view basis) {
  return basis.starts_with(indexer::BasisWorkingKnowledge) || basis.starts_with(indexer::BasisConnectedKnowledge) ||
         basis.starts_with(indexer::BasisLocalModelKnowledge);
}

}  // namespace

std::vector<Source> toSources(const std::vector<store::Hit>& hits) {
  std::vector<Source> out;
  out.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    const store::PayloadMap& payload = hits[i].Payload;
    Source s;
    s.N = static_cast<int>(i + 1);
    s.Title = payloadText(payload, indexer::payload::Title);
    s.Section = payloadText(payload, indexer::payload::SectionPath);
    s.URL = payloadText(payload, indexer::payload::URL);
    s.Text = payloadText(payload, indexer::payload::Text);
    s.Basis = indexer::sourceBasis(payload);
    s.Score = hits[i].Score;
    std::string system = payloadText(payload, indexer::payload::System);
    if (!system.empty()) s.Section = std::string(core::TrimSpace(system + " \u00B7 " + s.Section));
    const std::string level = payloadText(payload, indexer::payload::Level);
    if (level.empty() || level == indexer::LevelLeaf || level == indexer::LevelDocSummary) {
      s.DocID = payloadText(payload, indexer::payload::DocID);
      s.Origin = payloadText(payload, indexer::payload::Origin);
    }
    out.push_back(std::move(s));
  }
  return out;
}

ledSources leadWithOriginalSources(std::vector<Source> sources) {
  int originals = 0;
  int notes = 0;
  int ahead = 0;
  for (const Source& s : sources) {
    if (s.Basis == indexer::BasisOriginalSource) {
      ++originals;
    } else if (isWorkingNoteBasis(s.Basis)) {
      ++notes;
      if (originals == 0) ++ahead;
    }
  }
  if (originals == 0 || notes == 0 || ahead == 0) return {std::move(sources), 0};
  std::stable_partition(sources.begin(), sources.end(),
                        [](const Source& s) { return s.Basis == indexer::BasisOriginalSource; });
  for (size_t i = 0; i < sources.size(); ++i) sources[i].N = static_cast<int>(i + 1);
  return {std::move(sources), ahead};
}

void markCited(std::string_view answer, std::vector<Source>& sources) {
  std::unordered_set<std::string_view> cited;
  for (auto m = findCitationMarker(answer, 0); m; m = findCitationMarker(answer, m->end)) cited.insert(m->number);
  for (Source& s : sources) s.Cited = cited.contains(std::to_string(s.N));
}

std::string addCitationBeforePunctuation(std::string_view sentence, int citation) {
  size_t contentEnd = sentence.size();
  while (contentEnd > 0 && (sentence[contentEnd - 1] == ' ' || sentence[contentEnd - 1] == '\t')) --contentEnd;
  std::string_view content = sentence.substr(0, contentEnd);
  std::string_view trail = sentence.substr(contentEnd);
  std::string marker = " [" + std::to_string(citation) + "]";
  std::string out;
  out.reserve(sentence.size() + marker.size());
  // The period of "e.g." or "etc." belongs to the abbreviation: the marker
  // follows it.
  const bool abbreviation = !content.empty() && citationPeriodClosesAbbreviation(content, content.size() - 1);
  if (!abbreviation && !content.empty() &&
      (content.back() == '.' || content.back() == '!' || content.back() == '?')) {
    out += content.substr(0, content.size() - 1);
    out += marker;
    out += content.back();
  } else {
    out += content;
    out += marker;
  }
  out += trail;
  return out;
}

namespace {

// Every 4-byte window of a passage's normal form, hashed into 65,536 bits. A
// sentence whose windows are not all set cannot be a substring of the
// passage, which spares most substring searches of a repair.
class windowFilter {
 public:
  explicit windowFilter(std::string_view text) : bits_(kWords, 0) {
    for (size_t i = 0; i + 4 <= text.size(); ++i) set(window(text, i));
  }
  bool mayContain(std::string_view needle) const {
    for (size_t i = 0; i + 4 <= needle.size(); i += 4) {
      if (!test(window(needle, i))) return false;
    }
    return needle.size() < 4 || test(window(needle, needle.size() - 4));
  }

 private:
  static constexpr size_t kWords = 1024;
  static uint32_t window(std::string_view s, size_t at) {
    uint32_t w;
    memcpy(&w, s.data() + at, 4);
    return (w * 0x9E3779B1u) >> 16;
  }
  void set(uint32_t h) { bits_[h >> 6] |= uint64_t{1} << (h & 63); }
  bool test(uint32_t h) const { return (bits_[h >> 6] >> (h & 63)) & 1; }
  std::vector<uint64_t> bits_;
};

// The sentence's normal form when it is long enough to repair, else empty.
std::string repairableNormalForm(std::string_view sentence) {
  if (findCitationMarker(sentence, 0)) return {};
  std::string normal = normalizeSearchQuery(sentence);
  // The normal form is single-spaced: words are spaces plus one.
  if (normal.size() < 24 || std::count(normal.begin(), normal.end(), ' ') + 1 < 5) return {};
  return normal;
}

bool containsBytes(std::string_view haystack, std::string_view needle) {
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// A sentence that ends "<abbreviation without its period> [n]." (a writer
// that put its marker before the final period of "i.e.", "e.g.", "etc." or
// "U.S."), with the abbreviation's period given back and the markers after
// it: "i.e. [1]". Any other sentence comes back as it is.
std::string abbreviationKeptWhole(std::string_view sentence) {
  size_t end = sentence.size();
  while (end > 0 && (sentence[end - 1] == ' ' || sentence[end - 1] == '\t')) --end;
  if (end == 0 || sentence[end - 1] != '.') return std::string(sentence);
  const size_t period = end - 1;
  // The markers before the period, with the spaces between them.
  size_t markersStart = period;
  for (;;) {
    size_t at = markersStart;
    while (at > 0 && sentence[at - 1] == ' ') --at;
    if (at == 0 || sentence[at - 1] != ']') break;
    size_t open = sentence.rfind('[', at - 1);
    if (open == std::string_view::npos) break;
    auto m = findCitationMarker(sentence, open);
    if (!m || m->start != open || m->end != at) break;
    markersStart = open;
  }
  if (markersStart == period) return std::string(sentence);
  size_t wordEnd = markersStart;
  while (wordEnd > 0 && sentence[wordEnd - 1] == ' ') --wordEnd;
  if (wordEnd == 0) return std::string(sentence);
  std::string withPeriod(sentence.substr(0, wordEnd));
  withPeriod += '.';
  if (!citationPeriodClosesAbbreviation(withPeriod, withPeriod.size() - 1)) return std::string(sentence);
  std::string out = std::move(withPeriod);
  out += ' ';
  out += sentence.substr(markersStart, period - markersStart);
  out += sentence.substr(end);
  return out;
}

}  // namespace

int exactSentenceSource(std::string_view sentence, const std::vector<normalizedSource>& sources) {
  std::string normal = repairableNormalForm(sentence);
  if (normal.empty()) return 0;
  for (const normalizedSource& s : sources) {
    if (containsBytes(s.text, normal)) return s.n;
  }
  return 0;
}

repairedCitations repairExactSentenceCitations(std::string_view answer, const std::vector<Source>& sources) {
  if (sources.empty() || core::TrimSpace(answer).empty()) return {std::string(answer), 0};
  std::vector<normalizedSource> normalized;
  std::vector<windowFilter> filters;
  bool prepared = false;
  auto prepare = [&] {
    if (prepared) return;
    prepared = true;
    for (const Source& s : sources) {
      if (s.N <= 0) continue;
      normalized.push_back({s.N, normalizeSearchQuery(s.Text)});
      filters.emplace_back(normalized.back().text);
    }
  };
  // exactSentenceSource with each passage's window filter asked first.
  auto sourceOf = [&](std::string_view sentence) {
    std::string normal = repairableNormalForm(sentence);
    if (normal.empty()) return 0;
    for (size_t i = 0; i < normalized.size(); ++i) {
      if (filters[i].mayContain(normal) && containsBytes(normalized[i].text, normal)) return normalized[i].n;
    }
    return 0;
  };
  repairedCitations out;
  out.text.reserve(answer.size() + 64);
  size_t copied = 0;
  re2::StringPiece match;
  for (size_t pos = 0;
       pos < answer.size() && reAnswerSentence().Match(answer, pos, answer.size(), re2::RE2::UNANCHORED, &match, 1);) {
    size_t start = static_cast<size_t>(match.data() - answer.data());
    size_t end = start + match.size();
    // A full stop, "!" or "?" that does not end the sentence (a decimal
    // point, "i.e.", the dots of an address or a file name, the "?" of a
    // query) joins the next run: "7.5 metres" and "see tools.ietf.org/html"
    // stay one sentence, so a marker never lands inside a word, a number
    // or an address.
    while (end >= 1 && end < answer.size() && citationTerminatorContinues(answer, end - 1) &&
           reAnswerSentence().Match(answer, end, answer.size(), re2::RE2::ANCHOR_START, &match, 1)) {
      end += match.size();
    }
    std::string_view sentence = answer.substr(start, end - start);
    prepare();
    out.text.append(answer, copied, start - copied);
    if (int n = sourceOf(sentence); n != 0) {
      out.text += addCitationBeforePunctuation(sentence, n);
      ++out.repaired;
    } else if (sentence.find('[') != std::string_view::npos) {
      out.text += abbreviationKeptWhole(sentence);
    } else {
      out.text += sentence;
    }
    copied = end;
    pos = end;
  }
  out.text.append(answer, copied);
  return out;
}

}  // namespace vemo::agent
