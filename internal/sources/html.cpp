#include "internal/sources/html.h"

#include <array>
#include <utility>

#include "internal/core/strings.h"
#include "internal/net/html_entities.h"

// The stripper's passes are defined by these Go regular expressions (RE2
// syntax, leftmost-first, non-overlapping, replaced left to right):
//
//   title     (?is)<title[^>]*>(.*?)</title>      first match, group 1
//   elements  (?is)<NAME[^>]*>.*?</NAME>          -> " "   for script, style,
//                                                          nav, header, footer, aside
//   headings  (?is)<(h[1-6])[^>]*>(.*?)</h[1-6]>  -> "\n\n## " + group 2 + "\n\n"
//   tags      (?s)<[^>]*>                         -> " "   ("" inside the title)
//   spaces    [ \t]+                              -> " "
//   newlines  \n{3,}                              -> "\n\n"
//
// Each is matched here by a direct scan. For every pattern the match at a
// given start is unique ([^>]* must stop at the first '>', and .*? ends at
// the first closing tag after it), and when the first '>' or the first
// closing tag after a start does not exist, no later start can match either;
// so each pass is one left-to-right walk in linear time, even over 100,000
// unclosed "<script" tags, where a backtracking engine would go quadratic.
// Bytes that are not valid UTF-8 are never '<' or '>', so they are matched
// by [^>] and .*? as Go reads them (U+FFFD) without any decoding.

namespace vemo::sources {

namespace {

constexpr size_t npos = std::string_view::npos;

// Matches the lower-case ASCII literal lit at s[pos] under (?i): each letter
// matches either case, and 's' and 'k' also match U+017F (ſ) and U+212A (K),
// which Go's simple case folding puts in their orbits. Returns the end of
// the match or npos.
size_t matchFold(std::string_view s, size_t pos, std::string_view lit) {
  for (char c : lit) {
    if (pos >= s.size()) return npos;
    unsigned char b = static_cast<unsigned char>(s[pos]);
    unsigned char lower = (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
    if (lower == static_cast<unsigned char>(c)) {
      ++pos;
      continue;
    }
    if (c == 's' && s.substr(pos, 2) == "\xC5\xBF") {
      pos += 2;
      continue;
    }
    if (c == 'k' && s.substr(pos, 3) == "\xE2\x84\xAA") {
      pos += 3;
      continue;
    }
    return npos;
  }
  return pos;
}

struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// The first closing tag "</NAME>" at or after from, NAME matched by
// matchName(s, pos) → end or npos.
template <class MatchName>
bool findClosing(std::string_view s, size_t from, const MatchName& matchName, Span& out) {
  for (size_t p = s.find("</", from); p != npos; p = s.find("</", p + 1)) {
    size_t e = matchName(s, p + 2);
    if (e != npos && e < s.size() && s[e] == '>') {
      out = {p, e + 1};
      return true;
    }
  }
  return false;
}

// One element match of "<NAME[^>]*>(.*?)</NAME>": whole match and the inner part.
struct ElementMatch {
  Span whole;
  Span inner;
};

// The leftmost element match at or after from. openName matches the name
// after "<", closeName the name after "</".
template <class OpenName, class CloseName>
bool findElement(std::string_view s, size_t from, const OpenName& openName, const CloseName& closeName,
                 ElementMatch& out) {
  for (size_t p = s.find('<', from); p != npos; p = s.find('<', p + 1)) {
    size_t e = openName(s, p + 1);
    if (e == npos) continue;
    size_t gt = s.find('>', e);
    if (gt == npos) return false;  // no '>' here means none after any later start
    Span close;
    if (!findClosing(s, gt + 1, closeName, close)) return false;  // likewise for the closing tag
    out = {{p, close.end}, {gt + 1, close.begin}};
    return true;
  }
  return false;
}

auto literalName(std::string_view name) {
  return [name](std::string_view s, size_t pos) { return matchFold(s, pos, name); };
}

// "h" (either case) and one digit 1-6.
size_t matchHeadingName(std::string_view s, size_t pos) {
  size_t e = matchFold(s, pos, "h");
  if (e == npos || e >= s.size() || s[e] < '1' || s[e] > '6') return npos;
  return e + 1;
}

// Every match of "<NAME[^>]*>.*?</NAME>" replaced by one space. A page
// without the element is handed back without a copy.
std::string dropElements(std::string text, std::string_view name) {
  std::string_view s = text;
  ElementMatch m;
  auto matcher = literalName(name);
  if (!findElement(s, 0, matcher, matcher, m)) return text;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  do {
    out.append(s.substr(pos, m.whole.begin - pos));
    out.push_back(' ');
    pos = m.whole.end;
  } while (findElement(s, pos, matcher, matcher, m));
  out.append(s.substr(pos));
  return out;
}

std::string markHeadings(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 64);
  size_t pos = 0;
  ElementMatch m;
  while (findElement(s, pos, matchHeadingName, matchHeadingName, m)) {
    out.append(s.substr(pos, m.whole.begin - pos));
    out.append("\n\n## ");
    out.append(s.substr(m.inner.begin, m.inner.end - m.inner.begin));
    out.append("\n\n");
    pos = m.whole.end;
  }
  out.append(s.substr(pos));
  return out;
}

// Every "<[^>]*>" replaced by repl.
std::string replaceTags(std::string_view s, std::string_view repl) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t p = s.find('<'); p != npos; p = s.find('<', pos)) {
    size_t gt = s.find('>', p + 1);
    if (gt == npos) break;
    out.append(s.substr(pos, p - pos));
    out.append(repl);
    pos = gt + 1;
  }
  out.append(s.substr(pos));
  return out;
}

std::string collapseSpacesAndTabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ' || s[i] == '\t') {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      out.push_back(' ');
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

std::string limitNewlineRuns(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\n') {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] == '\n') ++j;
    out.append(j - i >= 3 ? 2 : j - i, '\n');
    i = j;
  }
  return out;
}

constexpr std::array<std::string_view, 6> kDroppedElements = {"script", "style", "nav", "header", "footer", "aside"};

}  // namespace

std::string decodeHTMLText(std::string_view text) {
  std::string decoded = net::UnescapeString(text);
  std::string out;
  out.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\xC2' && i + 1 < decoded.size()) {
      if (decoded[i + 1] == '\xA0') {
        out.push_back(' ');
        ++i;
        continue;
      }
      if (decoded[i + 1] == '\xAD') {
        ++i;
        continue;
      }
    }
    out.push_back(decoded[i]);
  }
  return out;
}

StrippedHTML StripHTML(std::string_view document) {
  StrippedHTML result;

  ElementMatch title;
  auto titleName = literalName("title");
  if (findElement(document, 0, titleName, titleName, title)) {
    std::string inner = replaceTags(document.substr(title.inner.begin, title.inner.end - title.inner.begin), "");
    result.title = std::string(core::TrimSpace(decodeHTMLText(inner)));
  }

  std::string text(document);
  for (std::string_view name : kDroppedElements) text = dropElements(std::move(text), name);
  text = markHeadings(text);
  text = decodeHTMLText(replaceTags(text, " "));
  text = collapseSpacesAndTabs(text);
  text = limitNewlineRuns(core::TrimSpace(text));
  result.text = std::move(text);
  return result;
}

}  // namespace vemo::sources
