#include "internal/core/filepath.h"

#include <algorithm>

#include "internal/core/utf8.h"

namespace vemo::core::filepath {

namespace {

// The output buffer of Clean. It reads from the input until the first byte
// that differs; "diverged" tells whether anything was rewritten. Once
// diverged it is a buffer of the input's length whose bytes past w keep
// whatever was written there before: Go's Windows rules scan the whole
// buffer, so this keeps their results identical.
class LazyBuf {
 public:
  LazyBuf(std::string_view path, std::string_view volAndPath, size_t volLen)
      : path_(path), volAndPath_(volAndPath), volLen_(volLen) {}

  char index(size_t i) const { return diverged_ ? buf_[i] : path_[i]; }

  void append(char c) {
    if (!diverged_) {
      if (w < path_.size() && path_[w] == c) {
        ++w;
        return;
      }
      diverge();
    }
    if (w < buf_.size()) {
      buf_[w] = c;
    } else {
      buf_ += c;
    }
    ++w;
  }

  void prepend(std::string_view prefix) {
    if (!diverged_) diverge();
    buf_.insert(0, prefix);
    w += prefix.size();
  }

  std::string str() const {
    if (!diverged_) return std::string(volAndPath_.substr(0, volLen_ + w));
    std::string out(volAndPath_.substr(0, volLen_));
    out.append(buf_, 0, w);
    return out;
  }

  bool diverged() const { return diverged_; }
  // The whole buffer, stale bytes past w included; empty unless diverged.
  const std::string& buffer() const { return buf_; }
  size_t volLen() const { return volLen_; }

  size_t w = 0;

 private:
  void diverge() {
    buf_.assign(path_.size(), '\0');
    buf_.replace(0, w, path_.substr(0, w));
    diverged_ = true;
  }

  std::string_view path_;
  std::string_view volAndPath_;
  size_t volLen_;
  std::string buf_;
  bool diverged_ = false;
};

bool isUnixSep(char c) { return c == '/'; }
bool isWinSep(char c) { return c == '/' || c == '\\'; }

// Go's Clean, shared by both flavours. The caller strips the volume first.
template <bool Windows>
std::string cleanImpl(std::string_view original, size_t volLen) {
  constexpr char sep = Windows ? '\\' : '/';
  auto isSep = Windows ? isWinSep : isUnixSep;
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && isSep(original[0]) && isSep(original[1])) {
      // A UNC volume alone stays as written, with '\' separators.
      std::string out(original);
      if constexpr (Windows) std::replace(out.begin(), out.end(), '/', '\\');
      return out;
    }
    return std::string(original) + ".";
  }
  bool rooted = isSep(path[0]);
  size_t n = path.size();
  LazyBuf out(path, original, volLen);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.append(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      r += 2;
      if (out.w > dotdot) {
        --out.w;
        while (out.w > dotdot && !isSep(out.index(out.w))) --out.w;
      } else if (!rooted) {
        if (out.w > 0) out.append(sep);
        out.append('.');
        out.append('.');
        dotdot = out.w;
      }
    } else {
      if ((rooted && out.w != 1) || (!rooted && out.w != 0)) out.append(sep);
      for (; r < n && !isSep(path[r]); ++r) out.append(path[r]);
    }
  }
  if (out.w == 0) out.append('.');

  if constexpr (Windows) {
    // Keep a relative path from turning into a volume or device path:
    // "a/../c:" must not become "c:", nor "\a\..\??\c:\x" become "\??\c:\x".
    if (out.volLen() == 0 && out.diverged()) {
      bool prefixed = false;
      for (char c : out.buffer()) {
        if (isWinSep(c)) break;
        if (c == ':') {
          out.prepend(".\\");
          prefixed = true;
          break;
        }
      }
      const std::string& b = out.buffer();
      if (!prefixed && b.size() >= 3 && isWinSep(b[0]) && b[1] == '?' && b[2] == '?') out.prepend("\\.");
    }
    std::string s = out.str();
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
  } else {
    return out.str();
  }
}

char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether path begins with prefix, ASCII case folded and either slash
// matching either slash, and the prefix ends at a separator or the end.
bool pathHasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (isWinSep(prefix[i])) {
      if (!isWinSep(s[i])) return false;
    } else if (upperASCII(prefix[i]) != upperASCII(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || isWinSep(s[prefix.size()]);
}

// Length of a UNC volume "host\share" starting after prefixLen bytes.
size_t uncLen(std::string_view path, size_t prefixLen) {
  int count = 0;
  for (size_t i = prefixLen; i < path.size(); ++i) {
    if (isWinSep(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

size_t windowsVolumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;  // drive letter, not checked further
  if (path.empty() || !isWinSep(path[0])) return 0;
  if (pathHasPrefixFold(path, "\\\\.\\UNC")) return uncLen(path, 8);
  if (pathHasPrefixFold(path, "\\\\.") || pathHasPrefixFold(path, "\\\\?") || pathHasPrefixFold(path, "\\??")) {
    // Local device paths: the component after the prefix belongs to the volume.
    if (path.size() == 3) return 3;
    std::string_view rest = path.substr(4);
    for (size_t i = 0; i < rest.size(); ++i) {
      if (isWinSep(rest[i])) return 4 + i;
    }
    return path.size();
  }
  if (path.size() >= 2 && isWinSep(path[1])) return uncLen(path, 2);
  return 0;
}

std::string joinNonEmpty(const std::string_view* elems, size_t n) {
  size_t i = 0;
  while (i < n && elems[i].empty()) ++i;
  if (i == n) return "";
  std::string s;
  for (size_t k = i; k < n; ++k) {
    if (k > i) s += '/';
    s += elems[k];
  }
  return Clean(s);
}

}  // namespace

std::string Clean(std::string_view path) { return cleanImpl<false>(path, 0); }

std::string Join(const std::vector<std::string_view>& elems) { return joinNonEmpty(elems.data(), elems.size()); }

std::string Join(const std::vector<std::string>& elems) {
  std::vector<std::string_view> views(elems.begin(), elems.end());
  return Join(views);
}

std::string Join(std::initializer_list<std::string_view> elems) { return joinNonEmpty(elems.begin(), elems.size()); }

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path = path.substr(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind('/');
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

SplitResult Split(std::string_view path) {
  size_t i = path.rfind('/');
  size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {path.substr(0, cut), path.substr(cut)};
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool IsLocal(std::string_view path) {
  if (IsAbs(path) || path.empty()) return false;
  bool hasDots = false;
  for (std::string_view p = path; !p.empty();) {
    size_t k = p.find('/');
    std::string_view part = p.substr(0, k);
    p = k == std::string_view::npos ? std::string_view() : p.substr(k + 1);
    if (part == "." || part == "..") {
      hasDots = true;
      break;
    }
  }
  std::string cleaned = hasDots ? Clean(path) : std::string(path);
  return !(cleaned == ".." || cleaned.starts_with("../"));
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  auto fail = [&] {
    return std::unexpected(
        NewError("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath)));
  };
  bool baseSlashed = !base.empty() && base[0] == '/';
  bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) return fail();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (base.compare(b0, bi - b0, "..") == 0) return fail();
  if (b0 == bl) return targ.substr(t0);
  // Base elements left: go up before going down.
  std::string out = "..";
  for (size_t i = b0; i < bl; ++i) {
    if (base[i] == '/') out += "/..";
  }
  if (t0 != tl) {
    out += '/';
    out.append(targ, t0);
  }
  return out;
}

namespace {

// One element of a pattern: the bytes up to the next unbracketed '*', and
// whether stars preceded it.
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

Chunk scanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a trailing '\' is reported by matchChunk
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One class member, possibly escaped; fails on a missing, '-' or ']' member,
// an invalid UTF-8 byte, or a pattern that ends right after it.
bool getEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  DecodedRune d = DecodeRune(chunk);
  r = d.rune;
  bool ok = !(d.rune == RuneError && d.size == 1);
  chunk.remove_prefix(d.size);
  return ok && !chunk.empty();
}

struct ChunkMatch {
  std::string_view rest;
  bool ok;
  bool bad;  // malformed pattern
};

// Matches chunk against the start of s. After a mismatch the rest of the
// chunk is still parsed, so that a malformed pattern is always reported.
ChunkMatch matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          DecodedRune d = DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!getEsc(chunk, lo)) return {{}, false, true};
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!getEsc(chunk, hi)) return {{}, false, true};
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return {{}, false, true};
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return {{}, false, false};
  return {s, true, false};
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing '*' matches the rest unless it holds a '/'.
      return name.find('/') == std::string_view::npos;
    }
    ChunkMatch m = matchChunk(c.chunk, name);
    // The last chunk must consume the whole name; otherwise a star may still
    // let it match later.
    if (m.ok && (m.rest.empty() || !pattern.empty())) {
      name = m.rest;
      continue;
    }
    if (m.bad) return std::unexpected(ErrBadPattern);
    bool advanced = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        ChunkMatch t = matchChunk(c.chunk, name.substr(i + 1));
        if (t.ok) {
          if (pattern.empty() && !t.rest.empty()) continue;
          name = t.rest;
          advanced = true;
          break;
        }
        if (t.bad) return std::unexpected(ErrBadPattern);
      }
    }
    if (advanced) continue;
    // No match; the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      Chunk rest = scanChunk(pattern);
      pattern = rest.rest;
      if (matchChunk(rest.chunk, "").bad) return std::unexpected(ErrBadPattern);
    }
    return false;
  }
  return name.empty();
}

std::string WindowsVolumeName(std::string_view path) {
  std::string vol(path.substr(0, windowsVolumeNameLen(path)));
  std::replace(vol.begin(), vol.end(), '/', '\\');
  return vol;
}

std::string WindowsClean(std::string_view path) { return cleanImpl<true>(path, windowsVolumeNameLen(path)); }

bool WindowsIsAbs(std::string_view path) {
  size_t l = windowsVolumeNameLen(path);
  if (l == 0) return false;
  if (isWinSep(path[0]) && isWinSep(path[1])) return true;
  path.remove_prefix(l);
  return !path.empty() && isWinSep(path[0]);
}

std::string WindowsJoin(const std::vector<std::string_view>& elems) {
  std::string b;
  char lastChar = 0;
  for (std::string_view e : elems) {
    if (b.empty()) {
      // The first non-empty element is taken unchanged.
    } else if (isWinSep(lastChar)) {
      // Strip leading separators so that no UNC path appears from non-UNC
      // elements, and keep "\" + "??" from forming a device path.
      while (!e.empty() && isWinSep(e[0])) e.remove_prefix(1);
      if (b.size() == 1 && e.starts_with("??") && (e.size() == 2 || isWinSep(e[2]))) b += ".\\";
    } else if (lastChar == ':') {
      // "C:" + "f" stays relative to the drive's current directory: "C:f".
    } else {
      b += '\\';
      lastChar = '\\';
    }
    if (!e.empty()) {
      b += e;
      lastChar = e.back();
    }
  }
  if (b.empty()) return "";
  return WindowsClean(b);
}

}  // namespace vemo::core::filepath
