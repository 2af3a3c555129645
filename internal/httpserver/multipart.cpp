#include "internal/httpserver/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/net/url.h"

namespace vemo::httpserver {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxPartHeader = 1 << 20;

bool isTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t tokenLen(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

core::Error errInvalidParam() { return core::NewError("mime: invalid media parameter"); }

}  // namespace

std::string MediaParams::Get(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

core::Result<MediaParams> ParseMediaParams(std::string_view value) {
  MediaParams out;
  size_t semi = value.find(';');
  std::string_view type = trimSpace(value.substr(0, semi));
  if (type.empty()) return std::unexpected(core::NewError("mime: no media type"));
  {
    size_t n = tokenLen(type);
    if (n < type.size()) {
      if (type[n] != '/' || tokenLen(type.substr(n + 1)) != type.size() - n - 1 || n + 1 == type.size()) {
        return std::unexpected(core::NewError("mime: expected token after slash"));
      }
    }
  }
  out.type = lower(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  std::vector<std::pair<std::string, std::string>> extended;
  for (;;) {
    rest = trimSpace(rest);
    if (rest.empty()) break;
    if (rest == ";") break;  // a trailing semicolon is ignored
    if (rest[0] != ';') return std::unexpected(errInvalidParam());
    rest.remove_prefix(1);
    rest = trimSpace(rest);
    size_t kn = tokenLen(rest);
    if (kn == 0) return std::unexpected(errInvalidParam());
    std::string key = lower(rest.substr(0, kn));
    rest.remove_prefix(kn);
    rest = trimSpace(rest);
    if (rest.empty() || rest[0] != '=') return std::unexpected(errInvalidParam());
    rest.remove_prefix(1);
    rest = trimSpace(rest);
    std::string val;
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '"') {
          closed = true;
          break;
        }
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        val += rest[i];
      }
      if (!closed) return std::unexpected(errInvalidParam());
      rest.remove_prefix(i + 1);
    } else {
      size_t vn = tokenLen(rest);
      if (vn == 0) return std::unexpected(errInvalidParam());
      val = std::string(rest.substr(0, vn));
      rest.remove_prefix(vn);
    }
    auto& dst = key.ends_with('*') ? extended : out.params;
    for (const auto& [k, v] : dst) {
      if (k == key) return std::unexpected(core::NewError("mime: duplicate parameter name"));
    }
    dst.emplace_back(std::move(key), std::move(val));
  }
  // RFC 2231 extended values (name*=charset'lang'pct-encoded) win over plain ones.
  for (auto& [k, v] : extended) {
    std::string name = k.substr(0, k.size() - 1);
    size_t q1 = v.find('\'');
    size_t q2 = q1 == std::string::npos ? std::string::npos : v.find('\'', q1 + 1);
    if (q2 == std::string::npos) continue;
    std::string charset = lower(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") continue;
    auto decoded = net::PathUnescape(v.substr(q2 + 1));
    if (!decoded) continue;
    std::erase_if(out.params, [&](const auto& p) { return p.first == name; });
    out.params.emplace_back(std::move(name), std::move(*decoded));
  }
  return out;
}

struct MultipartReader::State {
  Source src;
  std::string dashBoundary;  // "--" boundary
  std::string delim;         // "\r\n--" boundary
  std::string buf;
  size_t pos = 0;
  bool srcEOF = false;
  enum class Phase { Start, InPart, Done } phase = Phase::Start;
  bool partEOF = false;

  std::string_view view() const { return std::string_view(buf).substr(pos); }

  core::Error fill() {
    if (pos > 0 && pos >= buf.size() / 2) {
      buf.erase(0, pos);
      pos = 0;
    }
    size_t old = buf.size();
    buf.resize(old + kChunk);
    auto n = src(std::span<char>(buf.data() + old, kChunk));
    buf.resize(old + (n ? *n : 0));
    if (!n) return n.error();
    if (*n == 0) srcEOF = true;
    return {};
  }

  // Ensures at least n bytes are buffered, unless the body ends first.
  core::Error need(size_t n) {
    while (view().size() < n && !srcEOF) {
      if (auto err = fill()) return err;
    }
    return {};
  }

  core::Result<size_t> read(std::span<char> out) {
    if (phase != Phase::InPart || partEOF || out.empty()) return 0;
    for (;;) {
      std::string_view v = view();
      size_t from = 0;
      size_t undecided = std::string_view::npos;
      for (;;) {
        size_t idx = v.find(delim, from);
        if (idx == std::string_view::npos) break;
        // A delimiter is followed by "--", white space or a line end;
        // anything else is part data that happens to look alike.
        if (idx + delim.size() >= v.size()) {
          if (!srcEOF) {
            undecided = idx;  // the next byte decides
            break;
          }
        } else if (std::string_view("- \t\r\n").find(v[idx + delim.size()]) == std::string_view::npos) {
          from = idx + 1;
          continue;
        }
        if (idx == 0) {
          partEOF = true;
          return 0;
        }
        size_t k = std::min(out.size(), idx);
        std::memcpy(out.data(), v.data(), k);
        pos += k;
        return k;
      }
      size_t keep = delim.size();
      if (v.size() > keep) {
        size_t safe = std::min(v.size() - keep, undecided);
        if (safe > 0) {
          size_t k = std::min(out.size(), safe);
          std::memcpy(out.data(), v.data(), k);
          pos += k;
          return k;
        }
      }
      if (srcEOF) return std::unexpected(core::NewError("multipart: NextPart: unexpected EOF"));
      if (auto err = fill()) return std::unexpected(err);
    }
  }

  core::Result<std::optional<Part>> next() {
    if (phase == Phase::Done) return std::nullopt;
    if (phase == Phase::InPart) {
      char scratch[16 * 1024];
      for (;;) {
        auto n = read(scratch);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
      }
      pos += delim.size();
    } else {
      for (;;) {
        if (auto err = need(dashBoundary.size())) return std::unexpected(err);
        std::string_view v = view();
        if (v.starts_with(dashBoundary)) {
          pos += dashBoundary.size();
          break;
        }
        if (size_t idx = v.find(delim); idx != std::string_view::npos) {
          pos += idx + delim.size();
          break;
        }
        if (srcEOF) return std::unexpected(core::NewError("multipart: NextPart: EOF"));
        if (v.size() > delim.size()) pos += v.size() - delim.size();  // preamble
        if (auto err = fill()) return std::unexpected(err);
      }
    }
    if (auto err = need(2)) return std::unexpected(err);
    if (view().starts_with("--")) {
      phase = Phase::Done;
      return std::nullopt;
    }
    for (;;) {
      if (auto err = need(2)) return std::unexpected(err);
      std::string_view v = view();
      if (!v.empty() && (v[0] == ' ' || v[0] == '\t')) {
        ++pos;
        continue;
      }
      if (!v.starts_with("\r\n")) {
        if (v.size() < 2 && srcEOF) return std::unexpected(core::NewError("multipart: NextPart: unexpected EOF"));
        return std::unexpected(core::NewError("multipart: NextPart: malformed boundary line"));
      }
      pos += 2;
      break;
    }
    Part part;
    for (;;) {
      if (auto err = need(2)) return std::unexpected(err);
      std::string_view v = view();
      if (v.starts_with("\r\n")) {
        pos += 2;
        break;
      }
      size_t end = v.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (v.size() > kMaxPartHeader) return std::unexpected(core::NewError("multipart: message too large"));
        if (srcEOF) return std::unexpected(core::NewError("multipart: NextPart: unexpected EOF"));
        if (auto err = fill()) return std::unexpected(err);
        continue;
      }
      std::string_view block = v.substr(0, end);
      std::string name, value;
      auto flush = [&] {
        if (!name.empty()) part.Headers.Add(name, std::string(trimSpace(value)));
        name.clear();
        value.clear();
      };
      while (!block.empty()) {
        size_t eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !name.empty()) {
          value += ' ';
          value += trimSpace(line);
          continue;
        }
        flush();
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || tokenLen(line.substr(0, colon)) != colon) {
          return std::unexpected(core::Errorf("multipart: NextPart: malformed MIME header line: {}", line));
        }
        name = std::string(line.substr(0, colon));
        value = std::string(line.substr(colon + 1));
      }
      flush();
      pos += end + 4;
      break;
    }
    if (auto cd = part.Headers.Get("Content-Disposition"); !cd.empty()) {
      if (auto mp = ParseMediaParams(cd)) {
        if (mp->type == "form-data") part.FormName = mp->Get("name");
        if (auto fn = mp->Get("filename"); !fn.empty()) part.FileName = baseName(fn);
      }
    }
    phase = Phase::InPart;
    partEOF = false;
    return std::optional<Part>(std::move(part));
  }
};

MultipartReader::MultipartReader(Source source, std::string boundary) : s_(std::make_unique<State>()) {
  s_->src = std::move(source);
  s_->dashBoundary = "--" + boundary;
  s_->delim = "\r\n--" + boundary;
}

MultipartReader::~MultipartReader() = default;
MultipartReader::MultipartReader(MultipartReader&&) noexcept = default;
MultipartReader& MultipartReader::operator=(MultipartReader&&) noexcept = default;

core::Result<MultipartReader> MultipartReader::FromRequest(Request& r) {
  std::string ct = r.Headers.Get("Content-Type");
  if (ct.empty()) return std::unexpected(ErrNotMultipart);
  auto mp = ParseMediaParams(ct);
  if (!mp || (mp->type != "multipart/form-data" && mp->type != "multipart/mixed")) {
    return std::unexpected(ErrNotMultipart);
  }
  std::string boundary = mp->Get("boundary");
  if (boundary.empty()) return std::unexpected(ErrMissingBoundary);
  return MultipartReader([&r](std::span<char> out) { return r.Read(out); }, std::move(boundary));
}

core::Result<std::optional<Part>> MultipartReader::NextPart() { return s_->next(); }

core::Result<size_t> MultipartReader::Read(std::span<char> out) { return s_->read(out); }

core::Result<int64_t> MultipartReader::CopyPart(const std::function<core::Error(std::string_view)>& sink) {
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = s_->read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return total;
    if (auto err = sink(std::string_view(buf.data(), *n))) return std::unexpected(err);
    total += static_cast<int64_t>(*n);
  }
}

core::Result<int64_t> MultipartReader::SavePart(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(core::NewPathError("open", path, errno));
  auto n = CopyPart([&](std::string_view data) -> core::Error {
    while (!data.empty()) {
      ssize_t w = ::write(fd, data.data(), data.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return core::NewPathError("write", path, errno);
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    return {};
  });
  core::Error closeErr;
  if (::close(fd) != 0) closeErr = core::NewPathError("close", path, errno);
  if (!n || closeErr) {
    ::unlink(path.c_str());
    return std::unexpected(n ? closeErr : n.error());
  }
  return *n;
}

}  // namespace vemo::httpserver
