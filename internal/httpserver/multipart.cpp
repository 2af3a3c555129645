/*
 * Splits a multipart body into parts while holding only a sliding buffer of it. Bytes flow from
 * the source through fill() into the buffer, and next() and read() consume them by moving a
 * position forward. next() skips the preamble or the rest of the current part, parses the header
 * block and opens the part; read() then hands out data until it meets the delimiter. CopyPart and
 * SavePart are loops over read(), so they continue where earlier reads stopped.
 */
#include "internal/httpserver/multipart.h"

#include "internal/core/filepath.h"
#include "internal/net/mime.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "internal/net/url.h"
#include "internal/platform/file.h"

namespace vemo::httpserver {

namespace {

constexpr size_t kChunk = 64 * 1024;
// Bounds how far the buffer grows while the end of a header block, or of a boundary line padded
// with blanks, has not been found.
constexpr size_t kMaxPartHeader = 1 << 20;

bool isTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t tokenLen(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace

// Bytes of buf before pos are consumed, and those from pos on are still to be read. Once partEOF
// is set, pos rests on the first byte of delim, which next() relies on when it steps over it.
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
    // Consumed bytes are dropped only when they make up at least half the buffer, so the cost of
    // moving the rest stays in proportion to what was read. Both this and the resize can move the
    // bytes, so a view taken before fill() must be taken again.
    if (pos > 0 && pos >= buf.size() / 2) {
      buf.erase(0, pos);
      pos = 0;
    }
    size_t old = buf.size();
    buf.resize(old + kChunk);
    auto n = src(std::span<char>(buf.data() + old, kChunk));
    // Cut back before the error check, so a failed read leaves no padding that could pass for body
    // bytes.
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
    // An empty out also gives 0, so a caller can take 0 as the end of the part only when it passed
    // some room.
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
        const size_t after = idx + delim.size();
        // With the source at its end, a delimiter that closes the buffer is accepted here and the
        // part ends normally; next() then decides whether the framing is complete.
        if (after >= v.size()) {
          if (!srcEOF) {
            undecided = idx;  // the next byte decides
            break;
          }
        } else if (v[after] == '-') {
          if (after + 1 >= v.size() && !srcEOF) {
            undecided = idx;
            break;
          }
          if (after + 1 >= v.size() || v[after + 1] != '-') {
            // The search resumes one byte further on, because a real delimiter may begin inside
            // the text just rejected.
            from = idx + 1;
            continue;
          }
        } else if (std::string_view(" \t\r\n").find(v[after]) == std::string_view::npos) {
          from = idx + 1;
          continue;
        }
        // The delimiter is left unread, so repeated calls keep giving 0 and next() finds it at
        // pos.
        if (idx == 0) {
          partEOF = true;
          return 0;
        }
        size_t k = std::min(out.size(), idx);
        std::memcpy(out.data(), v.data(), k);
        pos += k;
        return k;
      }
      // The last delim.size() bytes may be the start of a delimiter and are held back. With
      // boundary "b" the delimiter has 5 bytes, so 12 plain bytes yield 7. If the buffer is 7 data
      // bytes, the delimiter and one '-', 13 in all, the subtraction gives 8, but undecided is 7
      // and keeps the delimiter's CR from leaking into the data.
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
      // A part must be closed by a delimiter; a body that just stops is an error, even after all
      // but the held-back bytes were delivered.
      if (srcEOF) return std::unexpected(core::NewError("multipart: NextPart: unexpected EOF"));
      if (auto err = fill()) return std::unexpected(err);
    }
  }

  enum class Line { NotBoundary, Boundary, Final };

  // Classifies the line at pos, which starts with dashBoundary: the
  // boundary ("--b", then spaces or tabs, then CRLF) or the final one
  // ("--b--", then spaces or tabs, then CRLF or the end of the body). On a
  // boundary, *len is the line's length with its CRLF.
  core::Result<Line> classifyBoundaryLine(size_t* len) {
    for (;;) {
      std::string_view v = view();
      size_t i = dashBoundary.size();
      bool final = false;
      bool more = false;  // undecided until more bytes come
      // Two bytes are needed to tell "--" from anything else. At the end of the body there is
      // nothing to wait for, and the line is judged as a plain boundary.
      if (i + 1 >= v.size()) {
        more = !srcEOF;
      } else if (v.substr(i, 2) == "--") {
        final = true;
        i += 2;
      }
      if (!more) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        std::string_view rest = v.substr(i);
        if (rest.starts_with("\r\n")) {
          *len = i + 2;
          return final ? Line::Final : Line::Boundary;
        }
        // Nothing left, or a lone CR, could still grow into CRLF. At the end of the body only the
        // final boundary may lack its line end, and a stray CR spoils even that.
        if (rest.empty() || rest == "\r") {
          if (srcEOF) {
            *len = v.size();
            return final && rest.empty() ? Line::Final : Line::NotBoundary;
          }
          more = true;
        } else {
          return Line::NotBoundary;
        }
      }
      // A line of nothing but white space after the boundary, too long to
      // be one a writer makes, is taken as preamble.
      if (v.size() > kMaxPartHeader) return Line::NotBoundary;
      if (auto err = fill()) return std::unexpected(err);
    }
  }

  // Skips the preamble through the first boundary line. A boundary counts
  // only at the start of the body or of a line (after a line feed), so the
  // outcome never depends on how the body arrives. True when the first
  // boundary is the final one (a body without parts).
  core::Result<bool> skipPreamble() {
    bool lineStart = true;
    for (;;) {
      if (lineStart) {
        if (auto err = need(dashBoundary.size())) return std::unexpected(err);
        if (view().starts_with(dashBoundary)) {
          size_t len = 0;
          auto line = classifyBoundaryLine(&len);
          if (!line) return std::unexpected(line.error());
          if (*line != Line::NotBoundary) {
            // Leaves pos on the first byte after the line, where the part's header block starts.
            pos += len;
            return *line == Line::Final;
          }
        }
      }
      std::string_view v = view();
      if (size_t eol = v.find('\n'); eol != std::string_view::npos) {
        pos += eol + 1;
        lineStart = true;
        continue;
      }
      if (srcEOF) return std::unexpected(core::NewError("multipart: NextPart: EOF"));
      // No line feed is buffered, so all of it is preamble and can go, which keeps memory flat on
      // a long line. The next bytes continue that line, hence lineStart is false and a boundary
      // look-alike in its middle is passed over.
      pos += v.size();
      lineStart = false;
      if (auto err = fill()) return std::unexpected(err);
    }
  }

  // Once Done, each further call gives nullopt without touching the source. Otherwise pos is first
  // brought to the start of a header block, by draining the open part or by skipping the preamble,
  // and both paths share the parsing below.
  core::Result<std::optional<Part>> next() {
    if (phase == Phase::Done) return std::nullopt;
    if (phase == Phase::InPart) {
      char scratch[16 * 1024];
      for (;;) {
        // If the caller already read the part to its end, the first call gives 0 and nothing is
        // skipped twice.
        auto n = read(scratch);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
      }
      pos += delim.size();
      if (auto err = need(2)) return std::unexpected(err);
      // The body counts as finished here; whatever follows the closing "--" is not examined.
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
        // read() accepts a delimiter on the one byte after it, so a bare line feed gets this far
        // and is refused here.
        if (!v.starts_with("\r\n")) {
          if (v.size() < 2 && srcEOF) return std::unexpected(core::NewError("multipart: NextPart: unexpected EOF"));
          return std::unexpected(core::NewError("multipart: NextPart: malformed boundary line"));
        }
        pos += 2;
        break;
      }
    } else {
      auto final = skipPreamble();
      if (!final) return std::unexpected(final.error());
      if (*final) {
        phase = Phase::Done;
        return std::nullopt;
      }
    }
    Part part;
    for (;;) {
      if (auto err = need(2)) return std::unexpected(err);
      std::string_view v = view();
      // A line end right away means a part without header fields, which has no CRLFCRLF to search
      // for.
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
      // A field is complete only when the next line turns out not to continue it, so it is stored
      // at the following field line and once more after the loop.
      auto flush = [&] {
        if (!name.empty()) part.Headers.Add(name, std::string(trimSpace(value)));
        name.clear();
        value.clear();
      };
      while (!block.empty()) {
        size_t eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
        // A line starting with a blank continues the field above, joined by one space: "a: b"
        // followed by "  c" gives "b c". As the first line it has no field to join and fails the
        // colon check.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !name.empty()) {
          value += ' ';
          value += trimSpace(line);
          continue;
        }
        flush();
        size_t colon = line.find(':');
        // The name must be token characters right up to the colon, so "Name : x" is refused.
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
      net::MediaType mt = net::ParseMediaType(cd);
      // A disposition that cannot be parsed does not fail the part; both names just stay empty.
      if (!mt.err) {
        auto param = [&](const char* name) {
          auto it = mt.params.find(name);
          return it == mt.params.end() ? std::string() : it->second;
        };
        if (mt.mediaType == "form-data") part.FormName = param("name");
        // Unlike FormName, the file name is taken whatever the disposition type is.
        if (auto fn = param("filename"); !fn.empty()) part.FileName = core::filepath::Base(fn);
      }
    }
    phase = Phase::InPart;
    partEOF = false;
    return std::optional<Part>(std::move(part));
  }
};

// The line break before a boundary belongs to the boundary and not to the data, so delim includes
// it. The first boundary may open the body with no line break before it, which is why dashBoundary
// is kept as well.
MultipartReader::MultipartReader(Source source, std::string boundary) : s_(std::make_unique<State>()) {
  s_->src = std::move(source);
  s_->dashBoundary = "--" + boundary;
  s_->delim = "\r\n--" + boundary;
}

// These are defined here, where State is complete, because unique_ptr needs the full type to
// delete it.
MultipartReader::~MultipartReader() = default;
MultipartReader::MultipartReader(MultipartReader&&) noexcept = default;
MultipartReader& MultipartReader::operator=(MultipartReader&&) noexcept = default;

core::Result<MultipartReader> MultipartReader::FromRequest(Request& r) {
  std::string ct = r.Headers.Get("Content-Type");
  if (ct.empty()) return std::unexpected(ErrNotMultipart);
  net::MediaType mt = net::ParseMediaType(ct);
  if (mt.err || (mt.mediaType != "multipart/form-data" && mt.mediaType != "multipart/mixed")) {
    return std::unexpected(ErrNotMultipart);
  }
  auto b = mt.params.find("boundary");
  // An absent boundary and an empty one give the same error.
  if (b == mt.params.end() || b->second.empty()) return std::unexpected(ErrMissingBoundary);
  std::string boundary = b->second;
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
    // Counted after the sink accepted the piece; when the sink fails, the caller gets its error
    // and no count.
    total += static_cast<int64_t>(*n);
  }
}

core::Result<int64_t> MultipartReader::SavePart(const std::string& path) {
  auto f = platform::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  // O_EXCL makes this fail when the path already exists, and returning here keeps that file out of
  // reach of the removal below.
  if (!f) return std::unexpected(f.error());
  auto n = CopyPart([&](std::string_view data) { return f->Write(data); });
  // Closed before the result is judged, since a write failure may surface only at close. If both
  // failed, the copy error is the one reported.
  core::Error closeErr = f->Close();
  if (!n || closeErr) {
    (void)platform::Remove(path);
    return std::unexpected(n ? closeErr : n.error());
  }
  return *n;
}

}  // namespace vemo::httpserver
