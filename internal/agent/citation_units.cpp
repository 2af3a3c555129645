/*
 * Splits an answer into the units that need a citation and classifies them. citationCoverageUnits
 * walks the lines: it skips list and quote prefixes, reads the rest as a label to switch sections
 * or pass over structure, and cuts what remains into sentences. The sentence rules turn on whether
 * a terminator continues its sentence, judged by the character after it and the word before it.
 * Labels are compared in a normalised form, and unit text is judged with markers and placeholders
 * taken out. Offsets are bytes into the string passed in, and no call changes shared state.
 */
#include "internal/agent/citation_units.h"

#include <algorithm>

#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"

namespace vemo::agent {

// Entries must be lower case, since the word is lower-cased before the lookup. The size is part of
// the type: with fewer than 35 words the rest would be empty strings, and an empty word would
// match them.
const std::array<std::string_view, 35> citationOrphanOpeners = {
    "additionally", "also",        "besides",      "furthermore", "moreover",  "however",   "therefore",
    "thus",         "hence",       "consequently", "then",        "meanwhile", "otherwise", "instead",
    "nevertheless", "nonetheless", "conversely",   "similarly",   "likewise",  "secondly",  "thirdly",
    "lastly",       "he",          "she",          "it",          "they",      "them",      "his",
    "her",          "its",         "their",        "this",        "that",      "these",     "those"};

namespace {

// Decoding and classes with a shortcut for ASCII, which is most of any
// answer; other bytes go through the Unicode kit.
inline core::DecodedRune DecodeRune(std::string_view s, size_t i) {
  // The byte is read without a check, so i must be below the size.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  return core::DecodeRune(s, i);
}

inline core::DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return core::DecodeLastRune(s);
  auto c = static_cast<unsigned char>(s.back());
  if (c < 0x80) return {c, 1};
  return core::DecodeLastRune(s);
}

inline bool isSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return core::IsSpace(r);
}

inline bool isLetter(char32_t r) {
  // Setting bit 0x20 folds "A" to "Z" onto "a" to "z", and no other ASCII character lands in that
  // range, so one test serves both cases.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return core::IsLetter(r);
}

inline char32_t toLower(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 0x20 : r;
  return core::ToLower(r);
}

constexpr std::array<std::string_view, 16> kStructuralLabels = {"answer",
                                                                "summary",
                                                                "comparison",
                                                                "source comparison",
                                                                "key points",
                                                                "evidence",
                                                                "sources",
                                                                "from your documents",
                                                                "from the documents",
                                                                "from the sources",
                                                                "from the selected sources",
                                                                "source backed answer",
                                                                "connected ai answer",
                                                                "answer from connected ai",
                                                                "quotation",
                                                                "quotations"};

constexpr std::array<std::string_view, 7> kSourceSectionLabels = {
    "from your documents", "from the documents", "from the sources",    "from the selected sources",
    "source evidence",     "document evidence",  "source backed answer"};

template <size_t N>
bool inList(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The character sets of the sentence and label rules, by code point.
constexpr std::u32string_view kClosers = U"\u201D\u2019\"')]}*_`";
// These are the closers plus "[", ">", ".", "!" and "?". A terminator followed by one of them can
// still end its sentence: the "[" lets "rose.[1]" end at the period.
constexpr std::u32string_view kPeriodFollowers = U"\u201D\u2019\"')}]>[.!?*_`";
constexpr std::u32string_view kQuestionEndTrim = U"\"\u201C\u201D'\u2019*_`)]}";
constexpr std::u32string_view kOpenerTrim = U"\"\u201C\u201D'\u2019*_`([{,.;:";
// The sets are searched by code point, so the warning sign and the variation selector U+FE0F after
// it are two separate entries.
constexpr std::u32string_view kLabelTrim = U"#*_`~>:\u26A0\uFE0F \t.!\u2014-";

bool isCloser(char32_t r) { return kClosers.find(r) != std::u32string_view::npos; }
bool isPeriodFollower(char32_t r) { return kPeriodFollowers.find(r) != std::u32string_view::npos; }
bool isQuestionEndTrim(char32_t r) { return kQuestionEndTrim.find(r) != std::u32string_view::npos; }
bool isOpenerTrim(char32_t r) { return kOpenerTrim.find(r) != std::u32string_view::npos; }
bool isLabelTrim(char32_t r) { return kLabelTrim.find(r) != std::u32string_view::npos; }

bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

bool letterOrDigit(char32_t r) {
  if (r < 0x80) return isLetter(r) || (r >= '0' && r <= '9');
  return core::IsLetter(r) || core::IsDigit(r);
}

bool hasLetterOrDigit(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (letterOrDigit(d.rune)) return true;
    i += d.size;
  }
  return false;
}

// text with every marker replaced by `with`.
std::string replaceMarkers(std::string_view text, std::string_view with) {
  std::string out;
  size_t copied = 0;
  for (auto m = findCitationMarker(text, 0); m; m = findCitationMarker(text, m->end)) {
    out.append(text, copied, m->start - copied);
    out += with;
    copied = m->end;
  }
  out.append(text, copied);
  return out;
}

std::string replacePlaceholders(std::string_view text, std::string_view with) {
  if (text.find(citationUnavailableText) == std::string_view::npos) return std::string(text);
  return core::ReplaceAll(text, citationUnavailableText, with);
}

// Words split at white space, joined by single spaces.
std::string singleSpaced(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A space is written only when another word follows, so the result has none at either end.
  bool pendingSpace = false;
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (isSpace(d.rune)) {
      pendingSpace = true;
    } else {
      if (pendingSpace && !out.empty()) out += ' ';
      pendingSpace = false;
      out.append(s, i, d.size);
    }
    i += d.size;
  }
  return out;
}

bool isUpperStart(char32_t r) { return core::IsUpper(r) || core::IsTitle(r); }

// s without the characters of `pred` at both ends.
template <class Pred>
std::string_view trimRunes(std::string_view s, Pred pred) {
  size_t start = 0;
  while (start < s.size()) {
    auto d = DecodeRune(s, start);
    if (!pred(d.rune)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    auto d = DecodeLastRune(s.substr(start, end - start));
    if (!pred(d.rune)) break;
    end -= d.size;
  }
  return s.substr(start, end - start);
}

template <class Pred>
std::string_view trimRightRunes(std::string_view s, Pred pred) {
  size_t end = s.size();
  while (end > 0) {
    auto d = DecodeLastRune(s.substr(0, end));
    if (!pred(d.rune)) break;
    end -= d.size;
  }
  return s.substr(0, end);
}

// Expects a label from normalizeLabel: "**General context (not from your documents):**" arrives as
// "general context not from your documents".
bool explicitGeneralNormalized(std::string_view label) {
  if (label == "general knowledge" || label == "general context" ||
      label == "general context not from your documents" || label == "not from your documents") {
    return true;
  }
  // The phrase alone is not enough; the label must also begin like a general one. "This figure is
  // not from your documents" therefore stays a claim that needs a citation.
  if (core::Contains(label, "not from your documents") &&
      (label.starts_with("general context") || label.starts_with("general knowledge") ||
       label.starts_with("not from your documents"))) {
    return true;
  }
  return label.starts_with("general context this part is not supported by your documents") ||
         label.starts_with("general context no current source passages are attached to this answer") ||
         label.starts_with("general answer no current source passages are attached to this answer");
}

// isStructuralCitationLine with the line already trimmed and its label normalised.
bool structuralTrimmed(std::string_view t, std::string_view normalized) {
  if (t.empty()) return true;
  if (t.starts_with("```") || t.starts_with("~~~")) return true;
  size_t hashes = 0;
  while (hashes < t.size() && t[hashes] == '#') ++hashes;
  // A heading needs one to six "#" and then a space or the end of the line, so "#1 in sales"
  // remains text.
  if (hashes >= 1 && hashes <= 6 && (hashes == t.size() || t[hashes] == ' ')) return true;
  if (isMarkdownRule(t) || isMarkdownTableRule(t)) return true;
  // Only a line holding "[" can be markers alone.
  if (t.find('[') != std::string_view::npos &&
      core::TrimSpace(replaceMarkers(replacePlaceholders(t, ""), "")).empty()) {
    return true;
  }
  return inList(kStructuralLabels, normalized);
}

// The whole word of letters and periods that ends right before the period at
// `at`, as far as the rules need it: its length in characters, its lower-case
// form when it is short enough to be an abbreviation, and whether it is
// dotted initials ("j.r" before "j.r.").
struct wordBeforePeriod {
  size_t chars = 0;
  bool dotted = true;
  std::string lower;  // set when chars <= kMaxListed
};

constexpr size_t kMaxListed = 4;  // letters and periods of the longest listed word, "prof"

// Reads leftwards from the period and stops at anything but a letter or a period. For "U.S." with
// `at` on the last period it reads "S", ".", "U": three characters, dotted, lower "u.s.". An
// ordinary word is given up after five characters, so a larger `chars` need not be its full
// length, and `lower` is then empty.
wordBeforePeriod wordBefore(std::string_view text, size_t at) {
  wordBeforePeriod w;
  char32_t kept[kMaxListed];
  size_t pos = at;
  while (pos > 0) {
    auto d = DecodeLastRune(text.substr(0, pos));
    if (!(d.rune == U'.' || isLetter(d.rune))) break;
    // Counted from the period backwards: letters at even places, periods at odd.
    bool want = w.chars % 2 == 0 ? d.rune != U'.' : d.rune == U'.';
    if (!want) w.dotted = false;
    if (w.chars < kMaxListed) kept[w.chars] = toLower(d.rune);
    ++w.chars;
    pos -= d.size;
    // A long word that is not dotted initials ends the sentence whatever its letters.
    if (w.chars > kMaxListed && !w.dotted) break;
  }
  // An even count means the first character is a period: not dotted initials.
  if (w.chars % 2 == 0) w.dotted = false;
  if (w.chars <= kMaxListed) {
    // The characters were collected from right to left, so they are appended in reverse. The
    // period at `at` was not read and is added by hand, which is why the listed words end in one.
    for (size_t k = w.chars; k > 0; --k) core::AppendRune(w.lower, kept[k - 1]);
    w.lower += '.';
  }
  return w;
}

}  // namespace

std::optional<citationMarker> findCitationMarker(std::string_view text, size_t from) {
  // The leftmost match of \[([0-9]+)\]: at a given "[" the digits run is
  // the only candidate, so a scan from each "[" finds what the pattern finds.
  while (from < text.size()) {
    size_t open = text.find('[', from);
    if (open == std::string_view::npos) return std::nullopt;
    size_t end = open + 1;
    while (end < text.size() && isASCIIDigit(text[end])) ++end;
    if (end > open + 1 && end < text.size() && text[end] == ']') {
      return citationMarker{open, end + 1, text.substr(open + 1, end - open - 1)};
    }
    // The skipped characters are digits and cannot open a marker. In "[12[3]" the search resumes
    // at the second "[" and still finds "[3]".
    from = end > open + 1 ? end : open + 1;
  }
  return std::nullopt;
}

// The tests run from the surest to the weakest: the neighbouring characters first, then the listed
// words, then the shape of the word. True means that the sentence goes on past this period.
bool citationPeriodContinues(std::string_view text, size_t at) {
  if (at >= text.size()) return false;
  if (at > 0 && at + 1 < text.size() && isASCIIDigit(text[at - 1]) && isASCIIDigit(text[at + 1])) return true;
  if (at + 1 < text.size()) {
    auto d = DecodeRune(text, at + 1);
    // A character directly after the period that cannot follow a sentence means the period is
    // inside a token, as in "example.com" or at the first period of "e.g.".
    if (!isSpace(d.rune) && !isPeriodFollower(d.rune)) return true;
  }
  wordBeforePeriod w = wordBefore(text, at);
  if (w.chars <= kMaxListed) {
    const std::string& word = w.lower;
    // These words never end a sentence, whatever follows: "Dr. Lee" goes on although a capital
    // comes next.
    if (word == "e.g." || word == "i.e." || word == "dr." || word == "mr." || word == "mrs." || word == "ms." ||
        word == "prof." || word == "vs.") {
      return true;
    }
    // These can stand at the end of a sentence, so the next character decides: "pens, etc. The"
    // ends, "pens, etc. and" goes on.
    if (word == "etc." || word == "sr." || word == "jr." || word == "no.") {
      return !capitalizedSentenceStartAfterPeriod(text, at);
    }
  }
  // No letter or period stands before this one, as after a digit or a bracket: "in 2020. Rent"
  // ends here.
  if (w.chars == 0) return false;
  if (w.chars == 1) return !capitalizedSentenceStartAfterPeriod(text, at);
  // Dotted initials end the sentence only before a likely new start: "in the U.S. The" ends, "the
  // U.S. market" goes on.
  if (w.dotted) return !capitalizedSentenceStartAfterPeriod(text, at);
  return false;
}

bool citationTerminatorContinues(std::string_view text, size_t at) {
  if (at >= text.size()) return false;
  if (text[at] == '.') return citationPeriodContinues(text, at);
  if (text[at] != '!' && text[at] != '?') return false;
  if (at + 1 >= text.size()) return false;
  auto d = DecodeRune(text, at + 1);
  // A mark with text directly after it is part of a token, so "page?id=4" is not cut in two.
  return !isSpace(d.rune) && !isPeriodFollower(d.rune);
}

bool citationPeriodClosesAbbreviation(std::string_view text, size_t at) {
  if (at >= text.size() || text[at] != '.') return false;
  wordBeforePeriod w = wordBefore(text, at);
  if (w.chars <= kMaxListed && w.lower == "etc.") return true;
  // Dotted letters of at least two letters: "e.g", "U.S" before the period.
  return w.dotted && w.chars >= 3;
}

bool capitalizedSentenceStartAfterPeriod(std::string_view text, size_t at) {
  size_t j = at + 1;
  while (j < text.size()) {
    auto d = DecodeRune(text, j);
    if (!isSpace(d.rune) && !isCloser(d.rune)) break;
    j += d.size;
  }
  // The end of the text counts as a new start, so a final "etc." closes its sentence.
  if (j >= text.size()) return true;
  // A bracket is taken as a marker that belongs to the finished sentence.
  if (text[j] == '[') return true;
  // A digit is not upper case, so the period in "No. 5" does not end the sentence.
  return isUpperStart(DecodeRune(text, j).rune);
}

// The spans follow each other without gaps and together cover the text, so white space between
// sentences falls at the start of the next span; callers trim it with trimSpan. Empty text gives
// no span.
std::vector<citationSpan> citationSentenceSpans(std::string_view text) {
  std::vector<citationSpan> out;
  const size_t n = text.size();
  // The first closing bracket at or after a position. Positions only grow, so
  // one search serves every bracket group up to that bracket.
  size_t closeAt = 0;
  bool closeKnown = false;
  auto nextClose = [&](size_t from) {
    if (!closeKnown || (closeAt != std::string_view::npos && closeAt < from)) {
      closeAt = text.find(']', from);
      closeKnown = true;
    }
    return closeAt;
  };
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    auto d = DecodeRune(text, i);
    bool ends = (d.rune == U'!' || d.rune == U'?' || d.rune == U'.') && !citationTerminatorContinues(text, i);
    if (!ends) {
      i += d.size;
      continue;
    }
    // Further terminators and closing quotes, brackets or emphasis marks belong to the same
    // sentence, so "Really?!" with its closing quote stays whole.
    size_t end = i + d.size;
    while (end < n) {
      auto e = DecodeRune(text, end);
      if (e.rune != U'.' && e.rune != U'!' && e.rune != U'?' && !isCloser(e.rune)) break;
      end += e.size;
    }
    // Bracket groups after the end join the sentence they follow: "Rent rose. [1] [2] Costs fell."
    // gives "Rent rose. [1] [2]" first. Without this the markers would open the next span and
    // support the wrong sentence. The group may hold anything, so "[citation unavailable]" is
    // taken along as well.
    for (;;) {
      size_t j = end;
      while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
      if (j >= n || text[j] != '[') break;
      size_t close = nextClose(j + 1);
      if (close == std::string_view::npos) break;
      end = close + 1;
    }
    out.push_back({start, end});
    start = end;
    i = end;
  }
  // Text after the last terminator is a span too, so a line without a full stop still becomes a
  // unit.
  if (start < n) out.push_back({start, n});
  return out;
}

citationSpan trimSpan(std::string_view text, size_t start, size_t end) {
  // Limiting the end first and then the start gives start <= end <= size, so the substr calls
  // below cannot throw. The result stays relative to the whole text, and a span of white space
  // comes back with start equal to end.
  end = std::min(end, text.size());
  start = std::min(start, end);
  while (start < end) {
    auto d = DecodeRune(text.substr(0, end), start);
    if (!isSpace(d.rune)) break;
    start += d.size;
  }
  while (end > start) {
    auto d = DecodeLastRune(text.substr(start, end - start));
    if (!isSpace(d.rune)) break;
    end -= d.size;
  }
  return {start, end};
}

// For "> - [x] Rent rose" the quote mark takes 2 bytes, the bullet 2 and the checkbox with its
// space 4, so the result is 8.
size_t citationLineContentOffset(std::string_view line) {
  const size_t n = line.size();
  size_t i = 0;
  while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  while (i < n && line[i] == '>') {
    ++i;
    if (i < n && line[i] == ' ') ++i;
  }
  if (i + 1 < n && (line[i] == '*' || line[i] == '+' || line[i] == '-') && line[i + 1] == ' ') {
    size_t c = i + 2;
    // Only a blank or an "x" between the brackets makes a checkbox; a marker "[1]" after the
    // bullet stays part of the content.
    if (c + 2 < n && line[c] == '[' && (line[c + 1] == ' ' || line[c + 1] == 'x' || line[c + 1] == 'X') &&
        line[c + 2] == ']') {
      c += 3;
      if (c < n && line[c] == ' ') ++c;
    }
    return c;
  }
  size_t j = i;
  while (j < n && isASCIIDigit(line[j])) ++j;
  // The space is required: "12. Rent" skips 4 bytes, while "3.5 percent" keeps its number.
  if (j > i && j + 1 < n && (line[j] == '.' || line[j] == ')') && line[j + 1] == ' ') return j + 2;
  return i;
}

namespace {

// The normalised label of a line; with `bounded`, only as far as the label
// tables need it: past 25 bytes (the longest structural or source-section
// label) a label that begins neither "general" nor "not from" can match no
// table, and the walk stops there with `complete` false.
struct normalizedLabel {
  std::string text;
  bool complete = true;
};

normalizedLabel normalizeLabel(std::string_view line, bool bounded) {
  constexpr size_t kLongestListedLabel = 25;
  // No lower-case mapping yields or removes a character of the label trim
  // set, so trimming before lower-casing gives the same label.
  std::string_view label = trimRunes(core::TrimSpace(line), isLabelTrim);
  normalizedLabel out;
  out.text.reserve(bounded ? std::min<size_t>(label.size(), 64) : label.size());
  bool pendingSpace = false;
  for (size_t i = 0; i < label.size();) {
    auto d = DecodeRune(label, i);
    char32_t r = d.rune;
    i += d.size;
    // Hyphens, dashes, brackets and colons act as spaces, so "Source-backed answer:" becomes
    // "source backed answer", the spelling the tables use.
    if (isSpace(r) || r == U'(' || r == U')' || r == U':' || r == U'\u2014' || r == U'-') {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !out.text.empty()) out.text += ' ';
    pendingSpace = false;
    if (r < 0x80) {
      out.text += static_cast<char>(toLower(r));
    } else {
      core::AppendRune(out.text, toLower(r));  // an invalid byte becomes U+FFFD
    }
    // The cut text already has more than 25 bytes and lacks both openings, so comparing it with
    // the tables fails just as the whole label would. A longer table entry needs a larger limit,
    // or it could never match.
    if (bounded && out.text.size() > kLongestListedLabel && !out.text.starts_with("general") &&
        !out.text.starts_with("not from")) {
      out.complete = false;
      return out;
    }
  }
  return out;
}

}  // namespace

std::string normalizeCitationLabel(std::string_view line) { return normalizeLabel(line, false).text; }

bool isStructuralCitationLine(std::string_view line) {
  std::string_view t = core::TrimSpace(line);
  return structuralTrimmed(t, normalizeLabel(t, true).text);
}

bool isExplicitGeneralLabel(std::string_view line) {
  return explicitGeneralNormalized(normalizeLabel(line, true).text);
}

bool isSourceSectionLabel(std::string_view line) {
  return inList(kSourceSectionLabels, normalizeLabel(line, true).text);
}

// Spaces between the marks are allowed but the marks must be the same: "- - -" and "***" are
// rules, "--" and "-*-" are not.
bool isMarkdownRule(std::string_view line) {
  size_t count = 0;
  char first = 0;
  for (char c : line) {
    if (c == ' ' || c == '\t') continue;
    if (c != '-' && c != '*' && c != '_') return false;
    if (count == 0) first = c;
    if (c != first) return false;
    ++count;
  }
  return count >= 3;
}

bool isMarkdownTableRule(std::string_view line) {
  // Without this test a plain "---" would pass as a table rule too.
  if (line.find('|') == std::string_view::npos) return false;
  for (size_t i = 0; i < line.size();) {
    auto d = DecodeRune(line, i);
    if (d.rune != U'-' && d.rune != U':' && d.rune != U'|' && !isSpace(d.rune)) return false;
    i += d.size;
  }
  return true;
}

bool isSubstantiveCitationUnit(std::string_view text) {
  if (text.find('[') == std::string_view::npos) return hasLetterOrDigit(text);
  // Markers and placeholders go first because the digit in "[3]" and the letters in "[citation
  // unavailable]" would otherwise count as content.
  return hasLetterOrDigit(replacePlaceholders(replaceMarkers(text, ""), ""));
}

bool unitHasAvailableCitation(std::string_view text, const citationNumberSet* available) {
  // A null set means no citation can be available, so the unit counts as uncited.
  if (available == nullptr || available->empty()) return false;
  for (auto m = findCitationMarker(text, 0); m; m = findCitationMarker(text, m->end)) {
    if (available->find(m->number) != available->end()) return true;
  }
  return false;
}

std::string citationUnitBareText(std::string_view unit) {
  if (unit.find('[') == std::string_view::npos) return singleSpaced(unit);
  // A space is put in place of each marker so that the words around it do not fuse: "rose[1]and"
  // becomes "rose and".
  return singleSpaced(replacePlaceholders(replaceMarkers(unit, " "), " "));
}

namespace {

// Words (runs without white space) that hold a letter or a digit.
int countWords(std::string_view text) {
  int count = 0;
  bool inWord = false;
  bool counted = false;
  for (size_t i = 0; i < text.size();) {
    auto d = DecodeRune(text, i);
    i += d.size;
    if (isSpace(d.rune)) {
      inWord = false;
      continue;
    }
    if (!inWord) counted = false;
    inWord = true;
    // A word counts once, at its first letter or digit, and a lone dash not at all: "Rent - 5%"
    // has two words.
    if (!counted && letterOrDigit(d.rune)) {
      ++count;
      counted = true;
    }
  }
  return count;
}

bool labelOnly(std::string_view unit) {
  if (unit.find('[') == std::string_view::npos) return isStructuralCitationLine(unit);
  // "Summary [1]" is still a label, and a unit of markers alone becomes empty, which also counts
  // as structural.
  return isStructuralCitationLine(core::TrimSpace(replaceMarkers(unit, "")));
}

bool statesSomething(bool isLabelOnly, std::string_view bare) {
  if (isLabelOnly || bare.empty()) return false;
  // Closing quotes and emphasis are trimmed so that a question inside them is still seen as one.
  // The bare text has no markers, so "Why? [1]" is a question as well.
  if (trimRightRunes(bare, isQuestionEndTrim).ends_with('?')) return false;
  return !citationUnitIsNavigationChrome(bare);
}

}  // namespace

// The words of the bare text are the unit's words once markers are spaces.
int citationUnitWordCount(std::string_view unit) { return countWords(citationUnitBareText(unit)); }

bool citationUnitIsLabelOnly(std::string_view unit) { return labelOnly(unit); }

bool citationUnitStatesSomething(std::string_view unit) {
  return statesSomething(labelOnly(unit), citationUnitBareText(unit));
}

// Gives the same answers as the separate functions but builds the bare text once.
citationUnitFacts citationUnitFactsOf(std::string_view unit) {
  citationUnitFacts facts;
  facts.labelOnly = labelOnly(unit);
  std::string bare = citationUnitBareText(unit);
  facts.words = countWords(bare);
  facts.statesSomething = statesSomething(facts.labelOnly, bare);
  return facts;
}

bool citationUnitIsNavigationChrome(std::string_view bare) {
  if (bare.find_first_of(".!?") != std::string_view::npos) return false;
  std::vector<std::string> segments = chromeSeparatorSplit(bare);
  // At least three segments are needed, so a sentence with one spaced dash is not taken for a
  // menu.
  if (segments.size() <= 2) return false;
  size_t labels = 0;
  for (const std::string& s : segments) {
    if (chromeLabelSegment(s)) ++labels;
  }
  // Two thirds must be labels, in whole numbers: 2 of 3 pass (6 >= 6), 2 of 4 do not (6 < 8).
  // "Home | About | Contact us" has 3 of 3.
  return labels * 3 >= segments.size() * 2;
}

std::vector<std::string> chromeSeparatorSplit(std::string_view text) {
  // One pass from the left: each separator is replaced where it starts, so a
  // space shared by two separators belongs to the first.
  static constexpr std::array<std::string_view, 4> kSpaced = {" \u2013 ", " \u2014 ", " \u00B7 ", " \u2022 "};
  std::string replaced;
  replaced.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '|') {
      replaced += " - ";
      ++i;
      continue;
    }
    bool matched = false;
    if (text[i] == ' ') {
      for (std::string_view sep : kSpaced) {
        if (text.substr(i).starts_with(sep)) {
          replaced += " - ";
          i += sep.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) replaced += text[i++];
  }
  std::vector<std::string> out;
  // The parts are copied into strings because `replaced` ends with this call.
  for (std::string_view part : core::Split(replaced, " - ")) out.emplace_back(part);
  return out;
}

bool chromeLabelSegment(std::string_view segment) {
  std::string_view t = core::TrimSpace(segment);
  // A comma, semicolon or colon suggests a clause rather than a menu entry.
  if (t.empty() || t.find_first_of(",;:") != std::string_view::npos) return false;
  size_t words = core::Fields(t).size();
  if (words < 1 || words > 3) return false;
  return isUpperStart(DecodeRune(t, 0).rune);
}

bool isCitationOrphanOpener(std::string_view word) { return inList(citationOrphanOpeners, word); }

bool citationUnitIsSelfContained(std::string_view unit) {
  std::string bare = citationUnitBareText(unit);
  std::vector<std::string_view> words = core::Fields(bare);
  if (words.empty()) return false;
  // Quotes and punctuation around the first word are trimmed, so "However," is found in the list
  // as "however".
  std::string first = core::ToLower(trimRunes(words[0], isOpenerTrim));
  return !isCitationOrphanOpener(first);
}

std::vector<citationCoverageUnit> citationCoverageUnits(std::string_view answer, const citationNumberSet* available,
                                                        std::string_view mode) {
  std::vector<citationCoverageUnit> units;
  const bool open = mode == "open";
  // The section lasts across lines until a source-section label ends it; a blank line or an
  // ordinary heading does not.
  bool general = false;
  size_t lineStart = 0;
  for (;;) {
    size_t newline = answer.find('\n', lineStart);
    size_t lineEnd = newline == std::string_view::npos ? answer.size() : newline;
    std::string_view line = answer.substr(lineStart, lineEnd - lineStart);
    size_t offset = citationLineContentOffset(line);
    std::string_view content = line.substr(offset);
    std::string_view label = core::TrimSpace(content);
    std::string normalized = normalizeLabel(label, true).text;
    // The section labels are tested before structure because "## General knowledge" is also a
    // heading; tested the other way round, it would be skipped without switching the section.
    if (explicitGeneralNormalized(normalized)) {
      general = true;
    } else if (inList(kSourceSectionLabels, normalized)) {
      general = false;
    } else if (!structuralTrimmed(label, normalized)) {
      // Spans count from the start of the content. For "- Rent rose." on a line that starts at
      // byte 20 the base is 22, which is where the unit starts in the answer.
      const size_t base = lineStart + offset;
      for (citationSpan span : citationSentenceSpans(content)) {
        citationSpan t = trimSpan(content, span.start, span.end);
        if (t.start == t.end) continue;
        std::string_view text = content.substr(t.start, t.end - t.start);
        if (!isSubstantiveCitationUnit(text)) continue;
        // A general section exempts its units in open mode only; in other modes they need a
        // citation like the rest.
        units.push_back({base + t.start, base + t.end, unitHasAvailableCitation(text, available), general && open});
      }
    }
    if (newline == std::string_view::npos) break;
    lineStart = newline + 1;
  }
  return units;
}

}  // namespace vemo::agent
