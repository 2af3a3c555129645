/*
 * Parses and writes Content-Type and Content-Disposition values. ParseMediaType checks the type,
 * then takes parameters one at a time with consumeMediaParam; the consume functions return what
 * they took together with a view of the unread rest, which points into the caller's text. Plain
 * parameters go straight to the result map, while names with a '*' are set aside and joined after
 * the loop, since their pieces may come in any order. FormatMediaType goes the other way and
 * writes a value as a bare token, a quoted string or percent-encoded text.
 */
#include "internal/net/mime.h"

#include <algorithm>
#include <optional>

#include "internal/core/strings.h"
#include "internal/core/unicode.h"

namespace vemo::net {
namespace {

bool isTSpecial(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Printable ASCII without the space and the separators; bytes from 0x7f up are refused.
bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }

bool isToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string_view trimLeftSpace(std::string_view s) {
  return core::TrimLeftFunc(s, [](char32_t r) { return core::IsSpace(r); });
}

std::string_view trimSpace(std::string_view s) { return core::TrimSpace(s); }

std::string toLower(std::string_view s) { return core::ToLower(s); }

struct Split {
  std::string_view token, rest;
};

// May take nothing: an empty token with rest equal to v tells the caller that no token starts
// here.
Split consumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && isTokenChar(static_cast<unsigned char>(v[i]))) i++;
  return {v.substr(0, i), v.substr(i)};
}

struct Value {
  std::string value;
  std::string_view rest;
};

// A token or a quoted string; on failure value is empty and rest is v.
Value consumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    Split t = consumeToken(v);
    return {std::string(t.token), t.rest};
  }
  std::string buf;
  for (size_t i = 1; i < v.size(); i++) {
    char c = v[i];
    if (c == '"') return {buf, v.substr(i + 1)};
    // A backslash before anything but a tspecial is literal: browsers send
    // unescaped Windows paths ("C:\dev\x.txt").
    if (c == '\\' && i + 1 < v.size() && isTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      // Stepping over the escaped byte keeps an escaped quote from closing the string.
      buf.push_back(v[++i]);
      continue;
    }
    // A line break makes the whole string invalid, and what was collected so far is dropped.
    if (c == '\r' || c == '\n') return {"", v};
    buf.push_back(c);
  }
  return {"", v};  // no closing quote
}

struct Param {
  std::string name, value;
  std::string_view rest;
};

// Takes one "; name=value", with white space allowed around ';' and '='. Failure is an empty name
// with rest equal to the untouched v, leading ';' included, which ParseMediaType needs to
// recognise a trailing ';'.
Param consumeMediaParam(std::string_view v) {
  std::string_view rest = trimLeftSpace(v);
  if (!rest.starts_with(';')) return {"", "", v};
  rest = trimLeftSpace(rest.substr(1));
  Split name = consumeToken(rest);
  std::string param = toLower(name.token);
  if (param.empty()) return {"", "", v};
  rest = trimLeftSpace(name.rest);
  if (!rest.starts_with('=')) return {"", "", v};
  rest = trimLeftSpace(rest.substr(1));
  Value value = consumeValue(rest);
  // An empty value alone is no failure: a="" moves past its quotes and is accepted, while "a=;"
  // makes no progress and is refused.
  if (value.value.empty() && value.rest.data() == rest.data() && value.rest.size() == rest.size()) return {"", "", v};
  return {std::move(param), std::move(value.value), value.rest};
}

core::Error checkMediaTypeDisposition(std::string_view s) {
  // The token stops at '/', which is a tspecial, so "attachment" leaves no rest and "text/html"
  // leaves "/html". The input must already be trimmed, as a trailing space would count as
  // unexpected content.
  Split t = consumeToken(s);
  if (t.token.empty()) return core::NewError("mime: no media type");
  if (t.rest.empty()) return {};
  if (!t.rest.starts_with('/')) return core::NewError("mime: expected slash after first token");
  Split sub = consumeToken(t.rest.substr(1));
  if (sub.token.empty()) return core::NewError("mime: expected token after slash");
  if (!sub.rest.empty()) return core::NewError("mime: unexpected content after media subtype");
  return {};
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding; nullopt on a malformed escape.
std::optional<std::string> percentHexUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '%') {
      out.push_back(s[i++]);
      continue;
    }
    // Two digits must follow. For "%4" i + 2 equals the size, so the escape is refused before an
    // index leaves the string.
    if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
    i += 3;
  }
  return out;
}

// RFC 2231 "charset'language'%XX…" in utf-8 or us-ascii.
std::optional<std::string> decode2231Enc(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = toLower(v.substr(0, q1));
  if (charset.empty() || (charset != "us-ascii" && charset != "utf-8")) return std::nullopt;
  // The language between the quotes is ignored and may be empty. In "utf-8'en'%41" q1 is 5 and q2
  // is 8, so "%41" is decoded and gives "A".
  return percentHexUnescape(v.substr(q2 + 1));
}

}  // namespace

MediaType ParseMediaType(std::string_view v) {
  MediaType out;
  // Without a ';' find returns npos and base is the whole value, which leaves no parameters to
  // read.
  std::string_view base = v.substr(0, v.find(';'));
  std::string mediaType = toLower(base);
  mediaType = std::string(trimSpace(mediaType));
  // On this error, and on a duplicate name below, mediaType and params both stay empty.
  if (core::Error err = checkMediaTypeDisposition(mediaType)) {
    out.err = err;
    return out;
  }

  // Parameters with a '*' in their name, by the name before the '*'.
  std::map<std::string, std::map<std::string, std::string>> continuation;
  std::map<std::string, std::string> params;

  v.remove_prefix(base.size());
  while (!v.empty()) {
    v = trimLeftSpace(v);
    if (v.empty()) break;
    Param p = consumeMediaParam(v);
    if (p.name.empty()) {
      if (trimSpace(p.rest) == ";") break;  // a trailing ';' is tolerated
      out.mediaType = std::move(mediaType);
      out.err = ErrInvalidMediaParameter;
      return out;
    }
    std::map<std::string, std::string>* pmap = &params;
    if (size_t star = p.name.find('*'); star != std::string::npos) {
      // Pieces keep their full name as the inner key, so "title*0*" and "title*1" stay apart under
      // "title". Duplicates are therefore compared by full name and by the still encoded value.
      pmap = &continuation[p.name.substr(0, star)];
    }
    if (auto it = pmap->find(p.name); it != pmap->end() && it->second != p.value) {
      out.err = core::NewError("mime: duplicate parameter name");
      return out;
    }
    (*pmap)[p.name] = std::move(p.value);
    v = p.rest;
  }

  for (const auto& [key, pieces] : continuation) {
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      // An encoded "name*" takes precedence over numbered pieces and replaces a plain parameter of
      // that name. If it cannot be decoded, the plain one stays.
      if (auto dec = decode2231Enc(it->second)) params[key] = std::move(*dec);
      continue;
    }
    std::string buf;
    bool valid = false;
    // Counts up from 0 and stops at the first missing number, whatever order the pieces came in.
    // "t*0*=utf-8''a%20; t*2=c; t*1=b" gives "a bc"; without t*1 only "a " would remain.
    for (int n = 0;; n++) {
      std::string simplePart = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simplePart); it != pieces.end()) {
        valid = true;
        buf += it->second;
        continue;
      }
      auto it = pieces.find(simplePart + "*");
      if (it == pieces.end()) break;
      valid = true;
      // Only piece 0 carries the charset and language; later pieces ending in '*' are bare %XX
      // text. A piece that fails to decode adds nothing, and the others are still joined.
      if (n == 0) {
        if (auto dec = decode2231Enc(it->second)) buf += *dec;
      } else if (auto dec = percentHexUnescape(it->second)) {
        buf += *dec;
      }
    }
    if (valid) params[key] = std::move(buf);
  }

  out.mediaType = std::move(mediaType);
  out.params = std::move(params);
  return out;
}

std::string FormatMediaType(std::string_view type, const std::map<std::string, std::string>& params) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string b;
  if (size_t slash = type.find('/'); slash == std::string_view::npos) {
    if (!isToken(type)) return "";
    b += toLower(type);
  } else {
    std::string_view major = type.substr(0, slash), sub = type.substr(slash + 1);
    if (!isToken(major) || !isToken(sub)) return "";
    b += toLower(major);
    b.push_back('/');
    b += toLower(sub);
  }

  // The map supplies the order, by the names as given and before they are lower-cased. One invalid
  // name discards all that was written so far.
  for (const auto& [attribute, value] : params) {
    b += "; ";
    if (!isToken(attribute)) return "";
    b += toLower(attribute);
    // A single byte outside ' ' to '~', tab aside, puts the whole value in the encoded form.
    bool needEnc = std::any_of(value.begin(), value.end(), [](char ch) {
      unsigned char c = static_cast<unsigned char>(ch);
      return (c < ' ' || c > '~') && c != '\t';
    });
    if (needEnc) {
      // RFC 2231 section 4.
      b += "*=utf-8''";
      for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Here a space is encoded too, as are '%' and the single quote, which have a meaning of
        // their own in this form. The UTF-8 text "é x" becomes "%C3%A9%20x".
        if (c <= ' ' || c >= 0x7F || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
          b.push_back('%');
          b.push_back(kUpperHex[c >> 4]);
          b.push_back(kUpperHex[c & 15]);
        } else {
          b.push_back(ch);
        }
      }
      continue;
    }
    b.push_back('=');
    // An empty value is not a token, so it is written as a pair of quotes.
    if (isToken(value)) {
      b += value;
      continue;
    }
    b.push_back('"');
    for (char c : value) {
      // consumeValue undoes this escape, since both bytes are tspecials.
      if (c == '"' || c == '\\') b.push_back('\\');
      b.push_back(c);
    }
    b.push_back('"');
  }
  return b;
}

}  // namespace vemo::net
