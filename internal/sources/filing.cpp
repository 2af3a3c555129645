/*
 * Proposes a collection and tags for one document from its path or web address, the names the
 * library already uses, its headings and its file name. SuggestFiling drives the rest:
 * filingFolders sorts the origin into web, vault or file and lists its folders, the first of which
 * may become the collection. Tags are then gathered from the most telling source to the least
 * until the limit is reached, each with the reason shown beside it. Comparisons are made on
 * lower-cased forms, while the spelling to show is kept separately. Nothing is stored; the result
 * depends on the evidence alone.
 */
#include "internal/sources/filing.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"
#include "internal/sources/source_identity.h"

namespace vemo::sources {

namespace {

constexpr std::string_view kFromFolder = "Suggested from the folder name";
constexpr std::string_view kFromFolderAbove = "Suggested from the folder above it";
constexpr std::string_view kFromVault = "Suggested from the folder inside your Obsidian vault";
constexpr std::string_view kFromWeb = "Suggested from the web address";
constexpr std::string_view kFromWebSection = "Suggested from the section of the web address";
constexpr std::string_view kVaultExisting =
    "Suggested from the folder inside your Obsidian vault, which is already a collection in your library";
constexpr std::string_view kFolderExisting =
    "Suggested from the folder name, which is already a collection in your library";
constexpr std::string_view kFromLibraryName = "Suggested because this source mentions a name your library already uses";
constexpr std::string_view kFromHeading = "Suggested from a heading in this source";
constexpr std::string_view kFromYear = "Suggested from the year in the file name";
constexpr std::string_view kFromFileName = "Suggested from the file name";

// Both bounds are inclusive and count characters, not bytes, so a name in a script of several
// bytes per character gets the same room as a Latin one.
constexpr size_t kMinUsableRunes = 2;
constexpr size_t kMaxUsableRunes = 60;

// White-space runs as single spaces, ends trimmed. Most names need no
// change, and those are copied without splitting.
std::string collapseSpace(std::string_view s) {
  // Empty input counts as not plain and takes the slow path, which gives an empty string again.
  bool plain = !s.empty() && s.front() != ' ' && s.back() != ' ';
  for (size_t i = 0; plain && i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Any byte from 0x80 up leaves the quick path, as it may belong to a Unicode space that only
    // Fields recognises. Reading s[i + 1] stays in range because the last byte is known not to be
    // a space.
    plain = c < 0x80 && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r' && !(c == ' ' && s[i + 1] == ' ');
  }
  if (plain) return std::string(s);
  return core::JoinStrings(core::Fields(s), " ");
}

// A library name in two forms: lower is for comparing and looking up, shown is the spelling that
// reaches the person.
struct vocabularyName {
  std::string lower;
  std::string shown;
};

// libraryVocabulary with each name's lower-case form beside it.
std::vector<vocabularyName> vocabularyOf(const FilingEvidence& evidence) {
  std::vector<vocabularyName> names;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&evidence.Collections, &evidence.Perspectives, &evidence.Tags}) {
    for (const std::string& raw : *list) {
      std::string name = collapseSpace(raw);
      if (name.empty()) continue;
      std::string lower = core::ToLower(name);
      // The first spelling met wins, and collections are read before perspectives and tags: with a
      // collection "Rust" and a tag "rust", "Rust" is kept.
      if (!seen.insert(lower).second || !usableTag(name)) continue;
      names.push_back({std::move(lower), std::move(name)});
    }
  }
  // Lower-case forms are unique, so the order is total; sorting positions
  // keeps the strings where they are.
  std::vector<uint32_t> order(names.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&names](uint32_t x, uint32_t y) {
    const vocabularyName& a = names[x];
    const vocabularyName& b = names[y];
    // Longer names come first, so that when only a few tags fit, "machine learning" is offered
    // ahead of "learning". Length is in bytes here, and equal lengths fall back on alphabetical
    // order to keep the result the same on each run.
    if (a.shown.size() != b.shown.size()) return a.shown.size() > b.shown.size();
    return a.lower < b.lower;
  });
  std::vector<vocabularyName> sorted;
  sorted.reserve(names.size());
  for (uint32_t i : order) sorted.push_back(std::move(names[i]));
  return sorted;
}

std::string_view afterScheme(std::string_view s) {
  size_t at = s.find("://");
  return at == std::string_view::npos ? s : s.substr(at + 3);
}

// The names of vocabulary (lower-cased) that texts mention as whole words.
// Every occurrence with non-word bytes on both sides starts after a
// non-word byte and ends before one, so only those spans are looked up,
// and none longer than the longest name: linear in the texts for a given
// longest name, and in the names.
std::unordered_set<std::string> mentionedNames(const std::vector<std::string_view>& texts,
                                               const std::vector<vocabularyName>& names) {
  // Holds views into the strings of names, which therefore must not change or go away while this
  // function runs.
  std::unordered_set<std::string_view> wanted;
  wanted.reserve(names.size());
  size_t maxLen = 0;
  std::vector<bool> lengths;
  for (const vocabularyName& name : names) {
    // mentions compares the trimmed name; vocabulary names are trimmed.
    if (name.lower.empty()) continue;
    wanted.insert(name.lower);
    maxLen = std::max(maxLen, name.lower.size());
  }
  // Marks which lengths occur among the names, so that most spans are dropped by a table look-up
  // instead of a hash. The extra element makes maxLen itself a valid index.
  lengths.assign(maxLen + 1, false);
  for (std::string_view name : wanted) lengths[name.size()] = true;

  std::unordered_set<std::string> found;
  for (std::string_view raw : texts) {
    if (raw.empty() || wanted.empty()) continue;
    const std::string text = core::ToLower(raw);
    const long n = static_cast<long>(text.size());
    for (long p = 0; p < n; ++p) {
      // A name cannot start in the middle of a word. At p = 0 the position asked about is -1,
      // which wordCharAt treats as no word character.
      if (wordCharAt(text, p - 1)) continue;
      const long last = std::min(n, p + static_cast<long>(maxLen));
      // q is the end of the span, exclusive. In "on rust now" the name "rust" is found at p = 3
      // and q = 7: a space stands on either side and the length 4 is marked.
      for (long q = p + 1; q <= last; ++q) {
        if (wordCharAt(text, q) || !lengths[static_cast<size_t>(q - p)]) continue;
        std::string_view span(text.data() + p, static_cast<size_t>(q - p));
        if (wanted.contains(span)) found.emplace(span);
      }
    }
  }
  return found;
}

}  // namespace

std::string documentPath(const FilingRecord& record) {
  // A display origin of nothing but white space counts as missing. The chosen string is returned
  // untrimmed.
  return core::TrimSpace(record.DisplayOrigin).empty() ? record.Origin : record.DisplayOrigin;
}

bool isYear(std::string_view text) {
  if (text.size() != 4) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // Comparing as text equals comparing as numbers here, because both sides have exactly four ASCII
  // digits. Both ends of the range are included.
  return text >= "1400" && text <= "2999";
}

bool usableTag(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  size_t runes = core::RuneCount(t);
  if (runes < kMinUsableRunes || runes > kMaxUsableRunes) return false;
  bool letter = false;
  core::ForEachRune(t, [&](char32_t r, size_t, size_t) { letter = letter || core::IsLetter(r); });
  // A name without a letter is accepted only as a year: "2021" passes, "42" and "10-12" do not,
  // while "3D" passes through its letter.
  return letter || isYear(t);
}

std::string readableSegment(std::string_view text) {
  // Only the escaped space is decoded; other percent escapes stay as they are. Together with the
  // next steps "my%20notes_old-drafts" becomes "my notes old drafts".
  std::string s = core::ReplaceAll(text, "%20", " ");
  std::replace(s.begin(), s.end(), '_', ' ');
  std::replace(s.begin(), s.end(), '-', ' ');
  return collapseSpace(s);
}

std::vector<std::string> splitPathSegments(std::string_view path) {
  std::string p = core::ReplaceAll(core::TrimSpace(path), "\\", "/");
  std::vector<std::string_view> pieces = core::Split(afterScheme(p), "/");
  std::vector<std::string> out;
  // A single piece is a bare file name, which has no folder above it.
  if (pieces.size() < 2) return out;
  // The last piece is the file name. "/docs/rust/x.md" splits into "", "docs", "rust" and "x.md"
  // and gives "docs" and "rust"; the empty piece before the first slash is dropped in the loop.
  pieces.pop_back();
  for (std::string_view piece : pieces) {
    std::string_view t = core::TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> nearest(const std::vector<std::string>& segments) {
  std::vector<std::string> out;
  // Segments run from the outermost folder inwards, so walking backwards puts the closest folder
  // first. The limit counts accepted names: a folder called "7" is passed over and leaves its
  // place to the one above.
  for (auto it = segments.rbegin(); it != segments.rend() && out.size() < maxSuggestedFolders; ++it) {
    std::string readable = readableSegment(*it);
    if (usableTag(readable)) out.push_back(std::move(readable));
  }
  return out;
}

std::vector<std::string> webFolders(std::string_view address) {
  std::string_view rest = afterScheme(address);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // The query and fragment have to go before the split, or a slash inside them would be taken for
  // a path section.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // splitPathSegments drops the last piece as a file name. The added "/x" is there to be dropped,
  // so that the host and the real last section survive.
  std::vector<std::string> segments = splitPathSegments(std::string(rest) + "/x");
  std::vector<std::string> out;
  if (segments.empty()) return out;
  // The host skips readableSegment, so its hyphens are kept. Only the first path section after it
  // is used, however deep the address goes.
  out.emplace_back(core::TrimPrefix(core::ToLower(segments[0]), "www."));
  if (segments.size() >= 2 && usableTag(segments[1])) out.push_back(readableSegment(segments[1]));
  return out;
}

filingFolderList filingFolders(const FilingRecord& record) {
  // The kind set here also picks the wording of the reasons in SuggestFiling, which compares these
  // exact strings.
  if (isWebOrigin(record.SourceType, record.Origin)) {
    std::string_view origin = core::TrimSpace(record.Origin);
    return {webFolders(origin.empty() ? std::string_view(documentPath(record)) : origin), "web"};
  }
  constexpr std::string_view scheme = ObsidianVaultOriginPrefix;
  // The length test goes first, so an origin shorter than the prefix is never compared. Letter
  // case in the prefix does not matter.
  if (record.Origin.size() >= scheme.size() && core::EqualFoldASCII(record.Origin.substr(0, scheme.size()), scheme)) {
    std::string_view rest = std::string_view(record.Origin).substr(scheme.size());
    size_t slash = rest.find('/');
    // Whatever stands between the prefix and the first slash is left out, so it is never suggested
    // as a folder. Without a slash the path is empty and no folder is suggested.
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return {nearest(splitPathSegments(path)), "vault"};
  }
  return {nearest(splitPathSegments(documentPath(record))), "file"};
}

std::optional<std::string> matchExistingName(std::string_view value, const std::vector<std::string>& names) {
  const std::string want = core::ToLower(collapseSpace(value));
  for (const std::string& name : names) {
    std::string collapsed = collapseSpace(name);
    // Returns the library's own spelling rather than the one asked for, so a folder "rust" is
    // filed under an existing "Rust" instead of starting a second collection.
    if (core::ToLower(collapsed) == want) return collapsed;
  }
  return std::nullopt;
}

std::vector<std::string> libraryVocabulary(const FilingEvidence& evidence) {
  std::vector<std::string> out;
  for (vocabularyName& name : vocabularyOf(evidence)) out.push_back(std::move(name.shown));
  return out;
}

bool wordCharAt(std::string_view text, long position) {
  if (position < 0 || position >= static_cast<long>(text.size())) return false;
  const auto b = static_cast<unsigned char>(text[static_cast<size_t>(position)]);
  if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) return true;
  // Bytes above ASCII are judged one at a time by the Latin-1 letter ranges, which leave out 0xD7
  // and 0xF7. mentions and mentionedNames both rest on this test, so a change here moves both.
  return b == 0xAA || b == 0xB5 || b == 0xBA || (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xF6) || b >= 0xF8;
}

bool mentions(std::string_view text, std::string_view name) {
  const std::string t = core::ToLower(text);
  const std::string n = core::ToLower(core::TrimSpace(name));
  if (t.empty() || n.empty()) return false;
  // Searching on from at + 1 gives later occurrences their chance. For "rust" in "trust rust" the
  // hit at 1 follows a "t" and fails; the one at 6 stands alone and counts.
  for (size_t at = t.find(n); at != std::string::npos; at = t.find(n, at + 1)) {
    if (!wordCharAt(t, static_cast<long>(at) - 1) && !wordCharAt(t, static_cast<long>(at + n.size()))) return true;
  }
  return false;
}

std::string coveringHeading(const std::vector<std::string>& headings) {
  struct Count {
    std::string shown;
    int n = 0;
  };
  std::map<std::string, Count> counts;  // by lower-case form
  for (const std::string& heading : headings) {
    std::string_view top = core::TrimSpace(heading);
    // Keeps the part before the first ">", the top of a heading path: "Setup > First steps" and
    // "setup > Later" both count for "setup", shown as "Setup". A heading without ">" is taken
    // whole.
    top = core::TrimSpace(top.substr(0, top.find('>')));
    std::string shown = collapseSpace(top);
    if (!usableTag(shown)) continue;
    Count& c = counts[core::ToLower(shown)];
    if (c.n++ == 0) c.shown = std::move(shown);
  }
  const Count* best = nullptr;
  for (const auto& [_, c] : counts) {  // lower-case order: the first of equal counts wins
    // A heading seen once says little about the whole document, so at least two are needed. The
    // strict comparison is what lets the earlier of two equal counts stand.
    if (c.n >= 2 && (best == nullptr || c.n > best->n)) best = &c;
  }
  return best ? best->shown : std::string();
}

std::string fileNameStem(const FilingRecord& record) {
  std::string p = core::ReplaceAll(documentPath(record), "\\", "/");
  std::string_view base = p;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) {
    base = ".";
  } else if (base != "/") {
    size_t slash = base.rfind('/');
    if (slash != std::string_view::npos) base.remove_prefix(slash + 1);
  }
  size_t dot = base.rfind('.');
  // Removes the last extension, but a name whose only dot comes first, such as ".notes", is kept
  // whole.
  if (dot != std::string_view::npos && dot != 0) base = base.substr(0, dot);
  return readableSegment(base);
}

std::string fileNameYear(std::string_view name) {
  // Maximal runs of decimal digits (any script); the first of exactly four
  // that reads as a year in range.
  size_t i = 0;
  while (i < name.size()) {
    core::DecodedRune r = core::DecodeRune(name, i);
    if (!core::IsDigit(r.rune)) {
      i += r.size;
      continue;
    }
    size_t start = i, runes = 0;
    // Takes in the whole run of digits before judging it, so a year is never cut out of a longer
    // number: "20210315" gives nothing, and "report 20210 2019" gives "2019".
    while (i < name.size()) {
      core::DecodedRune d = core::DecodeRune(name, i);
      if (!core::IsDigit(d.rune)) break;
      ++runes;
      i += d.size;
    }
    std::string_view run = name.substr(start, i - start);
    // Four digits of another script count as a run but fail this range test, since their UTF-8
    // bytes sort after any ASCII digit.
    if (runes == 4 && run >= "1400" && run <= "2999") return std::string(run);
  }
  return {};
}

std::string bracketedPart(std::string_view name) {
  // The kind of bracket decides, not its position: square ones are tried first, even when round
  // ones stand earlier. Only the first pair of each kind is looked at, so "plan [7] (rust)"
  // rejects "7" as too short and gives "rust".
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'(', ')'}, std::pair{'{', '}'}}) {
    size_t o = name.find(open);
    if (o == std::string_view::npos) continue;
    size_t c = name.find(close, o + 1);
    if (c == std::string_view::npos) continue;
    std::string_view inside = core::TrimSpace(name.substr(o + 1, c - o - 1));
    if (usableTag(inside)) return std::string(inside);
  }
  return {};
}

FilingSuggestion SuggestFiling(const FilingEvidence& evidence) {
  const FilingRecord& record = evidence.Record;
  FilingSuggestion out;
  out.DocID = record.DocID;
  out.Title = record.Title;
  out.Origin = documentPath(record);
  out.CurrentCollection = std::string(core::TrimSpace(record.Collection));
  out.CurrentTags = record.Tags;

  filingFolderList folders = filingFolders(record);
  // A document that already has a collection gets no suggestion for one, though its folders can
  // still become tags below.
  if (out.CurrentCollection.empty() && !folders.folders.empty()) {
    SuggestedValue collection{folders.folders[0], std::string(folders.kind == "web"     ? kFromWeb
                                                              : folders.kind == "vault" ? kFromVault
                                                                                        : kFromFolder)};
    if (auto existing = matchExistingName(collection.Value, evidence.Collections)) {
      collection.Value = std::move(*existing);
      collection.Reason = folders.kind == "vault" ? kVaultExisting : kFolderExisting;
    }
    if (usableTag(collection.Value)) out.Collection = std::move(collection);
  }

  std::unordered_set<std::string> taken;
  // Seeds the set of values not to offer as tags: the title, the collection just suggested and the
  // tags already present. The second entry is why the nearest folder does not usually appear as
  // both collection and tag.
  taken.insert(core::ToLower(core::TrimSpace(record.Title)));
  if (out.Collection) taken.insert(core::ToLower(out.Collection->Value));
  for (const std::string& tag : record.Tags) taken.insert(core::ToLower(tag));

  auto addTag = [&](std::string_view value, std::string_view reason) {
    // The limit and the usability test come before the insert, so a refused value is not marked as
    // taken.
    if (out.Tags.size() >= maxSuggestedTags || !usableTag(value)) return;
    std::string collapsed = collapseSpace(value);
    // One insert both looks for a duplicate and records the new value, so a name coming from two
    // sources keeps the reason of the earlier one.
    if (!taken.insert(core::ToLower(collapsed)).second) return;
    out.Tags.push_back({std::move(collapsed), std::string(reason)});
  };

  for (size_t i = 0; i < folders.folders.size(); ++i) {
    std::string_view reason = folders.kind == "web"     ? (i == 0 ? kFromWeb : kFromWebSection)
                              : folders.kind == "vault" ? kFromVault
                                                        : (i == 0 ? kFromFolder : kFromFolderAbove);
    addTag(folders.folders[i], reason);
  }

  // Building the vocabulary and scanning the texts is the costly part, so it is skipped when the
  // folders have already filled the list.
  if (out.Tags.size() < maxSuggestedTags) {
    std::vector<vocabularyName> vocabulary = vocabularyOf(evidence);
    // The views point into evidence, which outlives this block.
    std::vector<std::string_view> texts{record.Title};
    for (const std::string& h : evidence.Headings) texts.push_back(h);
    texts.push_back(evidence.Overview);
    std::unordered_set<std::string> mentioned = mentionedNames(texts, vocabulary);
    // Goes through the vocabulary rather than the unordered set of hits, which keeps the order of
    // longest name first.
    for (size_t i = 0; i < vocabulary.size() && out.Tags.size() < maxSuggestedTags; ++i) {
      if (mentioned.contains(vocabulary[i].lower)) addTag(vocabulary[i].shown, kFromLibraryName);
    }
  }

  // The last three sources only fill places still free, as addTag refuses anything beyond the
  // limit. Their order therefore sets their rank: repeated heading, then year, then bracketed part
  // of the file name.
  if (std::string heading = coveringHeading(evidence.Headings); !heading.empty()) addTag(heading, kFromHeading);
  std::string stem = fileNameStem(record);
  if (std::string year = fileNameYear(stem); !year.empty()) addTag(year, kFromYear);
  if (std::string part = bracketedPart(stem); !part.empty()) addTag(part, kFromFileName);
  return out;
}

}  // namespace vemo::sources
