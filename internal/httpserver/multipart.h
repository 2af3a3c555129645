// A streaming reader of multipart/form-data bodies (Go's multipart.Reader):
// parts come one at a time with their header fields, and each part's data is
// read in pieces, so an upload never has to fit in memory.
//
// A reader belongs to one thread (the handler's); it is movable, not
// copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/httpserver/server.h"
#include "internal/net/header.h"

namespace vemo::httpserver {

// Go's http.ErrNotMultipart text.
inline const core::Error ErrNotMultipart = core::NewError("request Content-Type isn't multipart/form-data");
inline const core::Error ErrMissingBoundary = core::NewError("no multipart boundary param in Content-Type");

struct Part {
  Header Headers;
  // The Content-Disposition "name" when the disposition is form-data, else "".
  std::string FormName;
  // The base name of the Content-Disposition "filename" ("" when none).
  std::string FileName;
};

class MultipartReader {
 public:
  // Pulls raw body bytes into out; 0 means the end of the body.
  using Source = std::function<core::Result<size_t>(std::span<char> out)>;

  MultipartReader(Source source, std::string boundary);
  ~MultipartReader();
  MultipartReader(MultipartReader&&) noexcept;
  MultipartReader& operator=(MultipartReader&&) noexcept;

  // A reader over the request body; the Content-Type must be
  // multipart/form-data (or multipart/mixed) with a boundary. The request
  // must outlive the reader.
  static core::Result<MultipartReader> FromRequest(Request& r);

  // Advances to the next part, skipping what is left of the current one.
  // nullopt after the last part. Errors: malformed framing, a body ending
  // early ("multipart: NextPart: unexpected EOF"), the source's errors.
  core::Result<std::optional<Part>> NextPart();

  // Reads the current part's data; 0 at the end of the part.
  core::Result<size_t> Read(std::span<char> out);

  // Streams the rest of the current part to sink, in pieces of at most
  // 64 KiB; stops at the sink's first error. Returns the bytes delivered.
  core::Result<int64_t> CopyPart(const std::function<core::Error(std::string_view)>& sink);

  // Writes the rest of the current part to a new file at path (created
  // exclusively, mode 0600). Returns the bytes written; on failure the
  // partial file is removed.
  core::Result<int64_t> SavePart(const std::string& path);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace vemo::httpserver
