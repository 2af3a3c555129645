// Word primitives: ASCII words with camel case cut apart, the light stemmer,
// subject stems, and the Macedonian translation and Latin-letter folding that
// every question passes before it reaches them.
#include <algorithm>
#include <array>
#include <utility>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/appmanifest/index.h"
#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"

namespace vemo::appmanifest {

namespace {

bool asciiUpper(char32_t r) { return r >= 'A' && r <= 'Z'; }
bool asciiLower(char32_t r) { return r >= 'a' && r <= 'z'; }
bool asciiDigit(char32_t r) { return r >= '0' && r <= '9'; }

constexpr char32_t kCombiningAcute = 0x0301;
constexpr char32_t kCombiningCaron = 0x030C;

}  // namespace

char32_t macedonianLatinLetter(char32_t r) {
  switch (r) {
    case U'š': case U'Š': return U'š';
    case U'č': case U'Č': return U'č';
    case U'ž': case U'Ž': return U'ž';
    case U'ć': case U'Ć': return U'ć';
    case U'ǵ': case U'Ǵ': return U'ǵ';
    case U'ḱ': case U'Ḱ': return U'ḱ';
    case U'đ': case U'Đ': return U'đ';
    default: return 0;
  }
}

char32_t composedMacedonianLatin(char32_t base, char32_t mark) {
  if (asciiUpper(base)) base = base - 'A' + 'a';
  if (mark == kCombiningCaron) {
    if (base == 's') return U'š';
    if (base == 'c') return U'č';
    if (base == 'z') return U'ž';
  } else if (mark == kCombiningAcute) {
    if (base == 'c') return U'ć';
    if (base == 'g') return U'ǵ';
    if (base == 'k') return U'ḱ';
  }
  return 0;
}

namespace {

// The word with the letters of the Latin Macedonian alphabet typed in
// decomposed form (s and a combining caron) composed (š), lower-cased.
std::string composedLower(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  char32_t prev = 0;
  for (size_t i = 0; i < word.size();) {
    core::DecodedRune d = core::DecodeRune(word, i);
    i += d.size;
    if (char32_t c = composedMacedonianLatin(prev, d.rune); c != 0 && !out.empty()) {
      out.pop_back();
      core::AppendRune(out, c);
      prev = c;
      continue;
    }
    out.append(word.substr(i - d.size, d.size));
    prev = d.rune;
  }
  return core::ToLower(out);
}

// Whether the word holds a letter of the Latin Macedonian alphabet that
// English never writes (š, ǵ, …), composed or not.
bool hasMacedonianLatinLetter(std::string_view word) {
  char32_t prev = 0;
  for (size_t i = 0; i < word.size();) {
    const unsigned char b = static_cast<unsigned char>(word[i]);
    core::DecodedRune d = b < 0x80 ? core::DecodedRune{b, 1} : core::DecodeRune(word, i);
    i += d.size;
    if (b >= 0x80 && (macedonianLatinLetter(d.rune) != 0 || composedMacedonianLatin(prev, d.rune) != 0)) return true;
    prev = d.rune;
  }
  return false;
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  forEachWord(text, [&](std::string&& w) {
    out.push_back(std::move(w));
    return true;
  });
  return out;
}

std::vector<std::string> leadingWords(std::string_view text, size_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  forEachWord(text, [&](std::string&& w) {
    out.push_back(std::move(w));
    return out.size() < n;
  });
  return out;
}

std::string stemText(std::string_view text) {
  std::string out;
  forEachWord(text, [&](std::string&& w) {
    if (!out.empty()) out += ' ';
    out += stem(w);
    return true;
  });
  return out;
}

std::string stem(std::string_view w) {
  if (w.size() >= 4 && w.ends_with('s') && !w.ends_with("ss")) return std::string(w.substr(0, w.size() - 1));
  if (w.size() > 5 && w.ends_with("ly")) return std::string(w.substr(0, w.size() - 2));
  return std::string(w);
}

std::vector<std::string> stems(std::string_view text) {
  std::vector<std::string> out = words(text);
  for (std::string& w : out) w = stem(w);
  return out;
}

WordSet wordSet(const std::vector<std::string_view>& texts) {
  WordSet out;
  for (std::string_view t : texts)
    for (std::string& s : stems(t)) out.insert(std::move(s));
  return out;
}

Subjects subjects(std::string_view question) {
  Subjects out;
  WordSet seen;
  forEachWord(question, [&](std::string&& w) {
    if (w.size() == 1 || askingWords().contains(w)) return true;
    std::string s = stem(w);
    if (!seen.insert(s).second) return true;
    out.Stems.push_back(std::move(s));
    out.Raws.push_back(std::move(w));
    return true;
  });
  return out;
}

// --- Macedonian ------------------------------------------------------------

bool HasCyrillic(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // ASCII is never Cyrillic; only longer sequences need decoding.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    core::DecodedRune d = core::DecodeRune(text, i);
    if (core::IsCyrillic(d.rune)) return true;
    i += d.size;
  }
  return false;
}

std::string_view questionCore(std::string_view field) {
  // A combining mark belongs to the letter before it (s and a caron is š).
  auto keep = [](char32_t r) {
    if (r < 0x80) return asciiLower(r) || asciiUpper(r) || asciiDigit(r);
    return core::IsLetter(r) || core::IsDigit(r) || core::IsMark(r);
  };
  size_t start = 0, end = field.size();
  while (start < end) {
    const unsigned char b = static_cast<unsigned char>(field[start]);
    core::DecodedRune d = b < 0x80 ? core::DecodedRune{b, 1} : core::DecodeRune(field, start);
    if (keep(d.rune)) break;
    start += d.size;
  }
  while (end > start) {
    const unsigned char b = static_cast<unsigned char>(field[end - 1]);
    core::DecodedRune d = b < 0x80 ? core::DecodedRune{b, 1} : core::DecodeLastRune(field, end);
    if (keep(d.rune)) break;
    end -= d.size;
  }
  return field.substr(start, end - start);
}

// The Latin Macedonian alphabet (š, č, ž, ć, ǵ, ḱ, đ, composed or typed with
// a combining mark, and dž) and the digraphs typed without diacritics (sh,
// ch, zh, kj, gj, …) fold to their Cyrillic letters.
std::string FoldLatinicaWord(std::string_view word) {
  std::string w;
  word = core::TrimSpace(word);
  if (core::IsASCII(word)) {
    w.assign(word);
    for (char& c : w)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    w = composedLower(word);
  }
  if (w.empty()) return w;
  // ASCII letters by table; the other Latin letters by a small map.
  static const auto tables = [] {
    std::pair<std::array<std::string_view, 128>, std::map<char32_t, std::string_view>> t;
    for (const LetterRow& row : latinicaLetters()) {
      const char32_t r = core::DecodeRune(row.From).rune;
      if (r < 128)
        t.first[r] = row.To;
      else
        t.second.emplace(r, row.To);
    }
    return t;
  }();
  // The digraph rows by their first letter, in table order.
  static const auto digraphsByFirst = [] {
    std::array<std::vector<const LetterRow*>, 128> t;
    for (const LetterRow& row : latinicaDigraphs()) t[static_cast<unsigned char>(row.From[0])].push_back(&row);
    return t;
  }();
  // One pass from the left, trying the digraph rows in table order at each
  // position, gives what replacing row after row gives: no digraph begins
  // with a letter another one ends with, except zh after dz, and dzh is
  // tried first in both (dž begins with d, which no digraph ends with).
  std::string out;
  out.reserve(w.size() * 2);
  for (size_t i = 0; i < w.size();) {
    const unsigned char b = static_cast<unsigned char>(w[i]);
    if (b < 0x80) {
      const std::string_view rest = std::string_view(w).substr(i);
      bool digraph = false;
      for (const LetterRow* rowp : digraphsByFirst[b]) {
        const LetterRow& row = *rowp;
        if (rest.starts_with(row.From)) {
          out += row.To;
          i += row.From.size();
          digraph = true;
          break;
        }
      }
      if (digraph) continue;
      if (!tables.first[b].empty())
        out += tables.first[b];
      else
        out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    core::DecodedRune d = core::DecodeRune(w, i);
    auto it = tables.second.find(d.rune);
    if (it != tables.second.end())
      out += it->second;
    else
      out.append(w, i, d.size);
    i += d.size;
  }
  return out;
}

namespace {

// The Cyrillic letters a Latin letter typed without its mark may stand for:
// z for ž, c for č or ḱ (ć), s for š. At most this many such letters of one
// word are tried, each way.
struct unmarked {
  std::string_view typed;
  std::string_view alternatives[2];
};
constexpr unmarked kUnmarked[] = {{"з", {"ж", ""}}, {"ц", {"ч", "ќ"}}, {"с", {"ш", ""}}};
constexpr size_t kUnmarkedTried = 4;

// A lexicon word that the folded word f stands for when its letters were
// typed without their marks (moze for може, iskluci for исклучи), or "lj"
// was typed for л as in the neighbouring languages (isključi for исклучи).
// Empty when no such word is known.
std::string knownVariant(const std::string& f) {
  std::vector<std::string_view> runes;
  for (size_t i = 0; i < f.size();) {
    const size_t n = core::DecodeRune(f, i).size;
    runes.push_back(std::string_view(f).substr(i, n));
    i += n;
  }
  std::vector<size_t> open;  // positions whose letter may stand for another
  for (size_t i = 0; i < runes.size() && open.size() < kUnmarkedTried; ++i) {
    for (const unmarked& u : kUnmarked)
      if (runes[i] == u.typed) open.push_back(i);
    if (runes[i] == "љ") open.push_back(i);
  }
  if (open.empty()) return "";
  std::vector<std::string_view> cur = runes;
  std::string found;
  // Every choice at every open position, the typed letter first.
  std::function<bool(size_t)> walk = [&](size_t k) {
    if (k == open.size()) {
      std::string w;
      for (std::string_view r : cur) w += r;
      if (w != f && lexiconLookup(w)) {
        found = std::move(w);
        return true;
      }
      return false;
    }
    const size_t at = open[k];
    std::vector<std::string_view> choices = {runes[at]};
    if (runes[at] == "љ") choices.push_back("л");
    for (const unmarked& u : kUnmarked)
      if (runes[at] == u.typed)
        for (std::string_view a : u.alternatives)
          if (!a.empty()) choices.push_back(a);
    for (std::string_view c : choices) {
      cur[at] = c;
      if (walk(k + 1)) return true;
    }
    cur[at] = runes[at];
    return false;
  };
  walk(0);
  return found;
}

// The Cyrillic word a Latin-letter word is read as: its fold, or the
// lexicon word it stands for when typed without marks (knownVariant).
std::string foldKnown(std::string_view word) {
  std::string f = FoldLatinicaWord(word);
  if (lexiconLookup(f)) return f;
  std::string v = knownVariant(f);
  return v.empty() ? f : v;
}

bool opensQuote(std::string_view field) {
  for (std::string_view q : {"\"", "\u201C", "\u201E", "\u00AB"})
    if (field.starts_with(q)) return true;
  return false;
}

bool closesQuote(std::string_view field) {
  for (std::string_view q : {"\"", "\u201D", "\u201C", "\u00BB"}) {
    std::string_view f = core::TrimRight(field, ".,;:!?");
    if (f.ends_with(q)) return true;
  }
  return false;
}

// One word of a Latin-script question and whether it stands inside quotes
// as English: a quoted word the lexicon does not know ("Search index
// stopped") is the page's English, read as written.
struct latinCore {
  std::string_view text;
  bool english = false;
};

// The cores of a Latin-script question judged Macedonian, or nothing. The
// caller folds them again rather than keeping every folded word: a long
// question then needs no second copy of itself. Quoted English words count
// neither way.
std::optional<std::vector<latinCore>> macedonianCores(std::string_view question) {
  if (HasCyrillic(question)) return std::nullopt;
  std::vector<latinCore> cores;
  bool quoted = false;
  for (std::string_view field : core::Fields(question)) {
    const bool opens = !quoted && opensQuote(field);
    if (opens) quoted = true;
    std::string_view c = questionCore(field);
    if (!c.empty()) cores.push_back({c, quoted});
    // A field that opens a quote closes it only by a second mark.
    if (quoted && closesQuote(opens ? field.substr(1) : field)) quoted = false;
  }
  size_t n = 0;
  for (latinCore& c : cores) {
    if (c.english && lexiconLookup(foldKnown(c.text))) c.english = false;
    if (!c.english) ++n;
  }
  size_t known = 0, seen = 0;
  bool strong = false;
  for (const latinCore& c : cores) {
    if (c.english) continue;
    ++seen;
    const std::string f = foldKnown(c.text);
    if (lexiconLookup(f)) {
      ++known;
      if (core::RuneCount(f) > 2) strong = true;
    } else if (hasMacedonianLatinLetter(c.text)) {
      // š, ḱ and the others are Macedonian letters no English word holds;
      // a word known to the lexicon must still make the reading strong.
      ++known;
    }
    // Stop once even all the remaining words could not make half.
    if (2 * (known + (n - seen)) < n) return std::nullopt;
  }
  if (n == 0 || !strong || 2 * known < n) return std::nullopt;
  return cores;
}

}  // namespace

MacedonianText MacedonianFromLatinica(std::string_view question) {
  std::optional<std::vector<latinCore>> cores = macedonianCores(question);
  if (!cores) return {std::string(question), false};
  std::string text;
  for (const latinCore& c : *cores) {
    if (!text.empty()) text += ' ';
    text += c.english ? std::string(c.text) : foldKnown(c.text);
  }
  return {std::move(text), true};
}

std::string Translate(std::string_view question) {
  std::string out;
  auto append = [&out](std::string_view word) {
    if (!out.empty()) out += ' ';
    out += word;
  };
  if (!HasCyrillic(question)) {
    std::optional<std::vector<latinCore>> cores = macedonianCores(question);
    if (!cores) return std::string(question);
    // A folded core is lower-case and its own core: no edge to trim.
    for (const latinCore& c : *cores) {
      if (c.english) {
        append(c.text);
        continue;
      }
      const std::string f = foldKnown(c.text);
      if (const std::vector<std::string>* english = lexiconLookup(f)) {
        for (const std::string& e : *english) append(e);
      } else {
        append(f);
      }
    }
    return out;
  }
  for (std::string_view field : core::Fields(question)) {
    std::string_view c = questionCore(field);
    if (c.empty()) continue;
    if (const std::vector<std::string>* english = lexiconLookup(core::ToLower(c))) {
      for (const std::string& e : *english) append(e);
    } else {
      append(c);
    }
  }
  return out;
}

std::vector<std::string> WrittenWords(std::string_view question, const std::vector<std::string>& wanted) {
  // Each word of the question as written, with the stems it stands for.
  struct written {
    std::string word;
    WordSet stems;
  };
  std::vector<written> all;
  const bool cyrillic = HasCyrillic(question);
  const bool latinMacedonian = !cyrillic && macedonianCores(question).has_value();
  for (std::string_view field : core::Fields(question)) {
    std::string_view c = questionCore(field);
    if (c.empty()) continue;
    const std::vector<std::string>* english = nullptr;
    if (cyrillic) {
      english = lexiconLookup(core::ToLower(c));
    } else if (latinMacedonian) {
      english = lexiconLookup(foldKnown(c));
    }
    if (english) {
      written w{std::string(c), {}};
      for (const std::string& e : *english)
        for (std::string& s : stems(e)) w.stems.insert(std::move(s));
      all.push_back(std::move(w));
      continue;
    }
    // A word the lexicon does not know is read as written: its own stems.
    for (std::string& s : stems(c)) all.push_back({s, WordSet{s}});
  }
  std::vector<std::string> out;
  std::set<std::string> listed;
  for (const std::string& s : wanted) {
    for (const written& w : all) {
      if (!w.stems.contains(s)) continue;
      if (listed.insert(w.word).second) out.push_back(w.word);
      break;
    }
  }
  return out;
}

std::vector<std::string> UnknownCyrillicWords(std::string_view question) {
  std::vector<std::string> out;
  std::set<std::string> listed;
  for (std::string_view field : core::Fields(question)) {
    std::string_view c = questionCore(field);
    if (!HasCyrillic(c)) continue;
    std::string lower = core::ToLower(c);
    if (lexiconLookup(lower) || !listed.insert(std::move(lower)).second) continue;
    out.emplace_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vemo::appmanifest
