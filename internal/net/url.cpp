#include "internal/net/url.h"

#include <algorithm>

#include "internal/net/go_quote.h"

namespace vemo::net {
namespace {

// The URL part being escaped or unescaped; each allows a different set of
// bytes unescaped (Go's encoding modes).
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delims, ':' and brackets (the host keeps its port and IPv6
    // brackets), and < > " which Parse would refuse to see escaped.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

core::Error escapeError(std::string_view s) {
  return core::NewTypedError(EscapeError{std::string(s)}, "invalid URL escape " + detail::Quote(s));
}

core::Error invalidHostError(std::string_view s) {
  return core::NewTypedError(InvalidHostError{std::string(s)}, "invalid character " + detail::Quote(s) + " in host name");
}

core::Result<std::string> unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return std::unexpected(escapeError(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      // In a host, %-escapes may only spell non-ASCII bytes, except %25
      // which IPv6 zone literals use for '%'.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && esc != "%25") {
        return std::unexpected(escapeError(esc));
      }
      if (mode == Mode::Zone) {
        // A zone may escape only bytes it could hold unescaped (or a space).
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && shouldEscape(v, Mode::Host)) {
          return std::unexpected(escapeError(esc));
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && c != '+' && shouldEscape(c, mode)) {
      return std::unexpected(invalidHostError(s.substr(i, 1)));
    }
    i++;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 3;
    } else if (c == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
      i++;
    } else {
      out.push_back(c);
      i++;
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }
core::Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::QueryComponent); }
std::string PathEscape(std::string_view s) { return escape(s, Mode::PathSegment); }
core::Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::PathSegment); }

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

void Values::Set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }

void Values::Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }

void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

const std::vector<std::string>& Values::All(std::string_view key) const {
  static const std::vector<std::string> kNone;
  auto it = m_.find(key);
  return it == m_.end() ? kNone : it->second;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : m_) {
    std::string k = QueryEscape(key);
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  while (!query.empty()) {
    std::string_view key = query;
    size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      key = query.substr(0, amp);
      query = query.substr(amp + 1);
    }
    if (key.find(';') != std::string_view::npos) {
      out.err = core::NewError("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    size_t eq = key.find('=');
    if (eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    if (!k) {
      if (!out.err) out.err = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!out.err) out.err = v.error();
      continue;
    }
    out.values.Add(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace vemo::net
