/*
 * Searches, trims, splits, replaces, joins and case-maps UTF-8 text. Many public functions are
 * thin wrappers over local templates that step through the text with DecodeRune and ask a
 * predicate or mapping about each code point; case mapping and TrimSpace handle ASCII bytes
 * without decoding. Trimming, splitting and cutting return views into the argument, so the caller
 * must keep that text alive, while mapping, replacing, joining and repeating build new strings.
 */
#include "internal/core/strings.h"

#include <cstdint>
#include <cstring>

#include "internal/core/unicode.h"
#include "internal/core/utf8.h"

namespace vemo::core {
// Bytes of multi-byte sequences are 0x80 or above and stay as they are, so UTF-8 text keeps its
// form and length.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so unequal sizes settle the answer. Bytes outside A-Z and a-z
  // must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte offset of the first code point for which f(r) == truth, or npos.
template <class F>
size_t indexFunc(std::string_view s, F&& f, bool truth) {
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    if (static_cast<bool>(f(d.rune)) == truth) return i;
    i += d.size;
  }
  return npos;
}

// Byte offset of the last code point for which f(r) == truth, or npos.
template <class F>
size_t lastIndexFunc(std::string_view s, F&& f, bool truth) {
  size_t i = s.size();
  while (i > 0) {
    DecodedRune d = DecodeLastRune(s, i);
    i -= d.size;
    if (static_cast<bool>(f(d.rune)) == truth) return i;
  }
  return npos;
}

template <class F>
std::string_view trimLeftFunc(std::string_view s, F&& f) {
  size_t i = indexFunc(s, f, false);
  return i == npos ? std::string_view() : s.substr(i);
}

template <class F>
std::string_view trimRightFunc(std::string_view s, F&& f) {
  size_t i = lastIndexFunc(s, f, false);
  if (i == npos) return s.substr(0, 0);
  // i is where the last kept code point starts; the cut belongs after its whole sequence, so for
  // "é " the two bytes from 0 are kept.
  if (static_cast<unsigned char>(s[i]) >= 0x80) {
    i += DecodeRune(s, i).size;
  } else {
    ++i;
  }
  return s.substr(0, i);
}

template <class F>
std::string mapRunes(std::string_view s, F&& f) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    long r = f(d.rune);
    if (r >= 0) AppendRune(out, static_cast<char32_t>(r));
    i += d.size;
  }
  return out;
}

// A case mapping of mixed text: ASCII bytes are mapped in place, only the
// other sequences are decoded (invalid bytes becoming U+FFFD, as mapRunes).
template <class A, class R>
std::string mapCase(std::string_view s, A&& ascii, R&& rune) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    // Past this block s[i] is 0x80 or above, because a run of ASCII, however short, is handled
    // here and loops back.
    if (j > i) {
      const size_t from = out.size();
      out.append(s, i, j - i);
      for (size_t k = from; k < out.size(); ++k) out[k] = ascii(out[k]);
      i = j;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    AppendRune(out, rune(d.rune));
    i += d.size;
  }
  return out;
}

template <class F>
std::vector<std::string_view> fieldsFunc(std::string_view s, F&& f) {
  std::vector<std::string_view> out;
  // npos means that no field is open, so a run of separators closes at most one field and empty
  // fields do not arise: " a  bc" gives "a" and "bc".
  size_t start = npos;
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    if (f(d.rune)) {
      if (start != npos) {
        out.push_back(s.substr(start, i - start));
        start = npos;
      }
    } else if (start == npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != npos) out.push_back(s.substr(start));
  return out;
}

// Each UTF-8 sequence (or invalid byte) as one element, at most n elements
// when n > 0, the last holding the rest.
std::vector<std::string_view> explode(std::string_view s, int n) {
  size_t l = RuneCount(s);
  // A negative n asks for all pieces. Clamping to the count also means that empty text gives no
  // pieces.
  if (n < 0 || static_cast<size_t>(n) > l) n = static_cast<int>(l);
  std::vector<std::string_view> out;
  out.reserve(n);
  // Stops one short so that the last piece takes the rest: "héy" with n = 2 gives "h" and "éy".
  for (int i = 0; i + 1 < n; ++i) {
    size_t size = DecodeRune(s).size;
    out.push_back(s.substr(0, size));
    s.remove_prefix(size);
  }
  if (n > 0) out.push_back(s);
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  return mapCase(
      s, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; },
      [](char32_t r) { return ToLower(r); });
}

std::string ToUpper(std::string_view s) {
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
  }
  return mapCase(
      s, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; },
      [](char32_t r) { return ToUpper(r); });
}

bool EqualFold(std::string_view s, std::string_view t) {
  size_t i = 0, j = 0;
  while (i < s.size() && j < t.size()) {
    DecodedRune a = DecodeRune(s, i);
    DecodedRune b = DecodeRune(t, j);
    i += a.size;
    j += b.size;
    char32_t sr = a.rune, tr = b.rune;
    if (sr == tr) continue;
    // With the smaller value in sr, tr < 0x80 proves both ASCII, and then only an upper-case sr
    // with its lower-case tr can match.
    if (tr < sr) std::swap(sr, tr);
    if (tr < 0x80) {
      if (sr >= 'A' && sr <= 'Z' && tr == sr + ('a' - 'A')) continue;
      return false;
    }
    // SimpleFold walks the orbit upward with wrap-around; tr is reached
    // before wrapping exactly when it is in sr's orbit.
    char32_t r = SimpleFold(sr);
    while (r != sr && r < tr) r = SimpleFold(r);
    // 'K' against the Kelvin sign U+212A goes from 'K' to 'k' and on to U+212A, a match.
    if (r == tr) continue;
    return false;
  }
  // Matching code points may differ in byte length, so both ends are tested here instead of the
  // sizes up front.
  return i == s.size() && j == t.size();
}

std::string Map(const std::function<long(char32_t)>& f, std::string_view s) { return mapRunes(s, f); }

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    unsigned char c = s[start];
    // The first byte outside ASCII passes the work on to the decoding version. The end has not
    // been looked at yet, so both sides are trimmed; the same hand-over below trims only the
    // right, as start is settled.
    if (c >= 0x80) return TrimFunc(s.substr(start), [](char32_t r) { return IsSpace(r); });
    if (!asciiSpace(c)) break;
    ++start;
  }
  size_t stop = s.size();
  while (stop > start) {
    unsigned char c = s[stop - 1];
    if (c >= 0x80) return trimRightFunc(s.substr(start, stop - start), [](char32_t r) { return IsSpace(r); });
    if (!asciiSpace(c)) break;
    --stop;
  }
  return s.substr(start, stop - start);
}

std::string_view TrimFunc(std::string_view s, const std::function<bool(char32_t)>& f) {
  return trimRightFunc(trimLeftFunc(s, f), f);
}
std::string_view TrimLeftFunc(std::string_view s, const std::function<bool(char32_t)>& f) { return trimLeftFunc(s, f); }
std::string_view TrimRightFunc(std::string_view s, const std::function<bool(char32_t)>& f) {
  return trimRightFunc(s, f);
}

// cutset is a set of code points, not a prefix: "abcab" with cutset "ba" loses "ab" and leaves
// "cab".
std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!ContainsRune(cutset, d.rune)) break;
    s.remove_prefix(d.size);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!ContainsRune(cutset, d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  if (IsASCII(s)) return fieldsFunc(s, [](char32_t r) { return asciiSpace(static_cast<unsigned char>(r)); });
  return fieldsFunc(s, [](char32_t r) { return IsSpace(r); });
}

std::vector<std::string_view> FieldsFunc(std::string_view s, const std::function<bool(char32_t)>& f) {
  return fieldsFunc(s, f);
}

std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n) {
  if (n == 0) return {};
  if (sep.empty()) return explode(s, n);
  // The largest number of pieces. n = 2 on "a,b,c" gives "a" and "b,c"; a negative n allows one
  // piece more than there are separators.
  size_t limit = n < 0 ? Count(s, sep) + 1 : static_cast<size_t>(n);
  std::vector<std::string_view> out;
  // s.size() + 1 bounds the pieces for a non-empty sep, so a huge n does not reserve a huge
  // vector.
  out.reserve(std::min(limit, s.size() + 1));
  while (out.size() + 1 < limit) {
    size_t m = s.find(sep);
    if (m == npos) break;
    out.push_back(s.substr(0, m));
    s.remove_prefix(m + sep.size());
  }
  // Added even when empty, so empty text with a non-empty sep gives one empty piece.
  out.push_back(s);
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

CutResult Cut(std::string_view s, std::string_view sep) {
  size_t i = s.find(sep);
  // Without a match the whole of s is the first part. An empty sep matches at 0 and leaves
  // everything in the second.
  if (i == npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + sep.size()), true};
}

size_t IndexRune(std::string_view s, char32_t r) {
  // An ASCII byte does not occur inside a multi-byte sequence, so a byte search is enough.
  if (r < 0x80) return s.find(static_cast<char>(r));
  if (r == RuneError) {
    // An invalid byte reads as U+FFFD too.
    return indexFunc(
        s, [](char32_t c) { return c == RuneError; }, true);
  }
  if (r > MaxRune || (r >= 0xD800 && r <= 0xDFFF)) return npos;
  return s.find(EncodeRune(r));
}

bool ContainsRune(std::string_view s, char32_t r) { return IndexRune(s, r) != npos; }

bool ContainsFunc(std::string_view s, const std::function<bool(char32_t)>& f) { return IndexFunc(s, f) != npos; }

size_t Index(std::string_view s, std::string_view sub) { return s.find(sub); }

size_t LastIndex(std::string_view s, std::string_view sub) { return s.rfind(sub); }

size_t IndexFunc(std::string_view s, const std::function<bool(char32_t)>& f) { return indexFunc(s, f, true); }

size_t Count(std::string_view s, std::string_view sub) {
  // An empty sub matches before each code point and at the end, so "héy" counts 4.
  if (sub.empty()) return RuneCount(s) + 1;
  size_t n = 0;
  size_t i = s.find(sub);
  while (i != npos) {
    ++n;
    // Steps over the whole match, so matches do not overlap: "aaaa" holds "aa" twice.
    i = s.find(sub, i + sub.size());
  }
  return n;
}

std::string Replace(std::string_view s, std::string_view old, std::string_view repl, int n) {
  if (old == repl || n == 0) return std::string(s);
  // With a negative n, m stays at the full count. The loop relies on m not exceeding that count,
  // since its find is not checked for npos.
  size_t m = Count(s, old);
  if (m == 0) return std::string(s);
  if (n > 0 && static_cast<size_t>(n) < m) m = static_cast<size_t>(n);
  std::string out;
  out.reserve(s.size() + m * repl.size());
  size_t start = 0;
  for (size_t i = 0; i < m; ++i) {
    size_t j = start;
    if (old.empty()) {
      // An empty old matches before each code point and at the end.
      if (i > 0) j += DecodeRune(s, start).size;
    } else {
      j = s.find(old, start);
    }
    out.append(s.substr(start, j - start));
    out.append(repl);
    // With an empty old, start stays at j and the next round steps over one code point: "ab" with
    // repl "-" and n = -1 takes three rounds and gives "-a-b-".
    start = j + old.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl) {
  return Replace(s, old, repl, -1);
}

namespace {
template <class Parts>
std::string join(const Parts& parts, std::string_view sep) {
  // Must come first: with no parts, parts.size() - 1 would wrap around.
  if (parts.empty()) return {};
  size_t n = sep.size() * (parts.size() - 1);
  for (const auto& p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}
}  // namespace

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) { return join(parts, sep); }
std::string JoinStrings(const std::vector<std::string_view>& parts, std::string_view sep) { return join(parts, sep); }

std::string Repeat(std::string_view s, size_t count) {
  if (s.empty() || count == 0) return {};
  std::string out;
  // Dividing avoids overflow in s.size() * count. A result beyond max_size() gives an empty
  // string.
  if (count > out.max_size() / s.size()) return {};
  out.reserve(s.size() * count);
  for (size_t i = 0; i < count; ++i) out.append(s);
  return out;
}

}  // namespace vemo::core
