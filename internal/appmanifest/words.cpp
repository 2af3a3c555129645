// Word primitives: ASCII words with camel case cut apart, the light stemmer,
// subject stems, and the Macedonian translation and Latin-letter folding that
// every question passes before it reaches them.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"

namespace vemo::appmanifest {

namespace {

bool asciiUpper(char32_t r) { return r >= 'A' && r <= 'Z'; }
bool asciiLower(char32_t r) { return r >= 'a' && r <= 'z'; }
bool asciiDigit(char32_t r) { return r >= '0' && r <= '9'; }

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  char32_t prev = 0;
  bool first = true;
  for (size_t i = 0; i < text.size();) {
    core::DecodedRune d = core::DecodeRune(text, i);
    const char32_t r = d.rune;
    i += d.size;
    if (asciiUpper(r)) {
      if (!first && asciiLower(prev) && !cur.empty()) out.push_back(std::exchange(cur, {}));
      cur.push_back(static_cast<char>(r - 'A' + 'a'));
    } else if (asciiLower(r) || asciiDigit(r)) {
      cur.push_back(static_cast<char>(r));
    } else if (!cur.empty()) {
      out.push_back(std::exchange(cur, {}));
    }
    prev = r;
    first = false;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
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
  for (std::string& w : words(question)) {
    if (w.size() == 1 || askingWords().contains(w)) continue;
    std::string s = stem(w);
    if (!seen.insert(s).second) continue;
    out.Stems.push_back(std::move(s));
    out.Raws.push_back(std::move(w));
  }
  return out;
}

// --- Macedonian ------------------------------------------------------------

bool HasCyrillic(std::string_view text) { return core::ContainsFunc(text, core::IsCyrillic); }

std::string_view questionCore(std::string_view field) {
  return core::TrimFunc(field, [](char32_t r) { return !core::IsLetter(r) && !core::IsDigit(r); });
}

std::string FoldLatinicaWord(std::string_view word) {
  std::string w = core::ToLower(core::TrimSpace(word));
  if (w.empty()) return w;
  for (const LetterRow& row : latinicaDigraphs()) w = core::ReplaceAll(w, row.From, row.To);
  static const std::map<char32_t, std::string_view> letters = [] {
    std::map<char32_t, std::string_view> m;
    for (const LetterRow& row : latinicaLetters()) m.emplace(core::DecodeRune(row.From).rune, row.To);
    return m;
  }();
  std::string out;
  out.reserve(w.size() * 2);
  for (size_t i = 0; i < w.size();) {
    core::DecodedRune d = core::DecodeRune(w, i);
    auto it = letters.find(d.rune);
    if (it != letters.end())
      out += it->second;
    else
      out.append(w, i, d.size);
    i += d.size;
  }
  return out;
}

MacedonianText MacedonianFromLatinica(std::string_view question) {
  if (HasCyrillic(question)) return {std::string(question), false};
  std::vector<std::string> folded;
  size_t known = 0;
  bool strong = false;
  for (std::string_view field : core::Fields(question)) {
    std::string_view c = questionCore(field);
    if (c.empty()) continue;
    std::string f = FoldLatinicaWord(c);
    if (lexiconLookup(f)) {
      ++known;
      if (core::RuneCount(f) > 2) strong = true;
    }
    folded.push_back(std::move(f));
  }
  if (!folded.empty() && strong && 2 * known >= folded.size()) return {core::JoinStrings(folded, " "), true};
  return {std::string(question), false};
}

std::string Translate(std::string_view question) {
  std::string text;
  if (!HasCyrillic(question)) {
    MacedonianText m = MacedonianFromLatinica(question);
    if (!m.Macedonian) return std::string(question);
    text = std::move(m.Text);
  } else {
    text = std::string(question);
  }
  std::vector<std::string_view> out;
  for (std::string_view field : core::Fields(text)) {
    std::string_view c = questionCore(field);
    if (c.empty()) continue;
    if (const std::vector<std::string>* english = lexiconLookup(core::ToLower(c))) {
      for (const std::string& e : *english) out.push_back(e);
    } else {
      out.push_back(c);
    }
  }
  return core::JoinStrings(out, " ");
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
