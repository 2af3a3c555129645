/*
 * Recognises a title that opens with a question word and returns its normalised words, or an empty
 * list when there is none. A quoted phrase is tried first; failing that, white-space fields are
 * read from the left, each as a connector or as a title-shaped field, while words and title units
 * add up. The scanners hold views into a local normalised string, which must outlive them.
 */
#include "internal/retrieval/source_title.h"

#include "internal/retrieval/attribution_words.h"
#include "internal/retrieval/retrieval_terms.h"
#include "internal/retrieval/term_scan.h"
#include "internal/core/nfc.h"
#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"

namespace vemo::retrieval {
namespace {

constexpr char32_t kApostrophe = U'\'';
constexpr char32_t kRightSingleQuote = 0x2019;
constexpr char32_t kLeftDoubleQuote = 0x201C;
constexpr char32_t kRightDoubleQuote = 0x201D;

}  // namespace

std::vector<std::string> retrievalLeadingQuotedWhPhrase(std::string_view text) {
  std::string nfc = core::canonicalNFCString(text);
  std::string_view s = core::TrimSpace(nfc);
  if (s.empty()) return {};
  core::DecodedRune first = core::DecodeRune(s, 0);
  char32_t closing = 0;
  if (first.rune == U'"') closing = U'"';
  if (first.rune == kLeftDoubleQuote) closing = kRightDoubleQuote;
  if (closing == 0) return {};
  // Starting past the opening quote keeps a straight quote from closing itself.
  size_t i = first.size;
  while (i < s.size()) {
    core::DecodedRune d = core::DecodeRune(s, i);
    if (d.rune == closing) {
      // The first closing quote settles the answer; later ones are not tried. A quote left open
      // falls through to the empty result.
      std::vector<std::string> words = normalizedRetrievalTerms(s.substr(first.size, i - first.size));
      if (words.size() > 1 && retrievalAttributionWhWord(words[0])) return words;
      return {};
    }
    i += d.size;
  }
  return {};
}

// Reads the field run by run. "Reader's" holds an upper-case run worth one unit and a later "s"
// that the apostrophe excuses, so it succeeds with 1 unit; "Twenty-First" gives 2, and
// "well-Known" fails at its first run.
TitleField retrievalAttributionTitleField(std::string_view raw) {
  bool apostrophe = core::ContainsRune(raw, kApostrophe) || core::ContainsRune(raw, kRightSingleQuote);
  int units = 0;
  int segments = 0;
  size_t i = 0;
  while (i < raw.size()) {
    core::DecodedRune d = core::DecodeRune(raw, i);
    if (!termscan::isLetterOrNumber(d.rune)) {
      i += d.size;
      continue;
    }
    size_t start = i;
    char32_t head = d.rune;
    while (i < raw.size()) {
      core::DecodedRune e = core::DecodeRune(raw, i);
      if (!termscan::isLetterOrNumber(e.rune)) break;
      i += e.size;
    }
    std::string_view segment = raw.substr(start, i - start);
    if (core::IsUpper(head) || core::IsNumber(head)) {
      ++units;
    } else if (!(segments > 0 && (segment == "s" || segment == "S") && apostrophe)) {
      return {};
    }
    ++segments;
  }
  // A field of punctuation alone is not a title field, which is why the prefix scan must test for
  // connectors first.
  if (segments == 0) return {};
  return TitleField{normalizedRetrievalTerms(raw), units, true};
}

bool retrievalAttributionTitleClitic(std::string_view raw) {
  std::string_view s = core::TrimSpace(raw);
  if (s.empty()) return false;
  char32_t first = core::DecodeRune(s, 0).rune;
  if (first != kApostrophe && first != kRightSingleQuote) return false;
  std::vector<std::string> words = normalizedRetrievalTerms(s);
  return words.size() == 1 && words[0] == "s";
}

bool retrievalAttributionTitleConnector(std::string_view raw) {
  std::string_view s = core::TrimSpace(raw);
  return s == "&" || s == "-" || s == "/" || s == "\u2013" || s == "\u2014" || retrievalAttributionTitleClitic(raw);
}

std::vector<std::string> retrievalAttributionTitleShapedWhPrefix(std::string_view text) {
  std::vector<std::string> quoted = retrievalLeadingQuotedWhPhrase(text);
  if (quoted.size() > 1) return quoted;

  std::string nfc = core::canonicalNFCString(text);
  std::vector<std::string_view> fields = core::Fields(nfc);
  std::vector<std::string> prefix;
  int units = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (retrievalAttributionTitleConnector(fields[i])) {
      // A connector counts only between title fields, so one at the start or the end stops the
      // run.
      if (units == 0 || i + 1 == fields.size()) break;
      // This only looks ahead. The next field adds its words and units in its own turn, so nothing
      // is counted twice.
      TitleField next = retrievalAttributionTitleField(fields[i + 1]);
      if (!next.ok || next.titleUnits < 1) break;
      // A clitic adds its "s" here, which keeps the prefix in step with the text's own word list.
      for (std::string& word : normalizedRetrievalTerms(fields[i])) prefix.push_back(std::move(word));
      continue;
    }
    TitleField field = retrievalAttributionTitleField(fields[i]);
    if (!field.ok) break;
    // Only the first field has to supply the question word.
    if (i == 0 && (field.words.empty() || !retrievalAttributionWhWord(field.words[0]))) return {};
    for (std::string& word : field.words) prefix.push_back(std::move(word));
    units += field.titleUnits;
  }
  // "What Color Is Your Parachute" reaches 5 units. "What does the handbook say" stops at "does"
  // with 1, so an ordinary question is not taken for a title.
  if (units > 1) return prefix;
  return {};
}

}  // namespace vemo::retrieval
