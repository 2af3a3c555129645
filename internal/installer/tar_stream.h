// Reading the pinned runtime's tar.zst archive as a stream: a Zstandard
// decoder over an open file (one thread, window bounded to 1 GiB, so its
// memory is bounded too) feeding a small tar reader that folds GNU long
// names and PAX extended records into the header it returns and keeps the
// raw type byte and every PAX record for the caller to judge. Nothing is
// skipped or repaired: the caller sees every header, hard links, devices,
// FIFOs, sparse files and global headers included. One owner at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "internal/core/error.h"
#include "internal/platform/file.h"

namespace vemo::installer {

// Zstandard's largest accepted window: 2^30 bytes (1 GiB).
inline constexpr int ollamaZSTDWindowLogMax = 30;

// Decompresses a file read from its current offset. Read returns 0 at the
// end of the last frame; a stream that ends inside a frame fails with
// "unexpected EOF"; the decoder's refusals read "zstd: <its text>".
class zstdStream {
 public:
  // "zstd: <text>" when the decoder cannot be set up.
  static core::Result<std::unique_ptr<zstdStream>> Open(platform::File& file);
  ~zstdStream();
  zstdStream(const zstdStream&) = delete;
  zstdStream& operator=(const zstdStream&) = delete;

  core::Result<size_t> Read(std::span<char> out);

 private:
  zstdStream() = default;
  platform::File* file_ = nullptr;
  void* dctx_ = nullptr;
  std::string in_;
  size_t inPos_ = 0;
  size_t inEnd_ = 0;
  bool inputDone_ = false;
  bool frameOpen_ = false;
};

// One tar header with its extensions folded in.
struct tarHeader {
  std::string Name;       // the PAX "path", a GNU long name, or the ustar prefix and name
  std::string Linkname;   // the PAX "linkpath", a GNU long link, or the header's
  unsigned char Typeflag = 0;  // the raw type byte
  uint64_t Size = 0;      // the PAX "size" or the header's; a negative base-256 size reads as huge
  int64_t Mode = 0;
  std::map<std::string, std::string> PAXRecords;
};

// Named end of the archive (two zero blocks, or the stream's clean end
// before a header).
inline const core::Error errTarEnd = core::NewError("end of tar archive");

// Reads tar headers and contents from a byte source.
class tarReader {
 public:
  using Source = std::function<core::Result<size_t>(std::span<char>)>;
  explicit tarReader(Source source) : source_(std::move(source)) {}

  // The next header; errTarEnd at the end. Errors: "unexpected EOF",
  // "archive/tar: invalid tar header", the source's errors. The rest of
  // the previous entry's contents is skipped first.
  core::Result<tarHeader> Next();

  // Contents of the current entry, 0 at its end.
  core::Result<size_t> Read(std::span<char> out);

 private:
  core::Error readFull(char* out, size_t n, bool& cleanEnd);
  core::Error skip(uint64_t n);
  core::Result<std::string> readExtension(uint64_t size);

  Source source_;
  uint64_t remaining_ = 0;  // contents of the current entry still unread
  uint64_t padding_ = 0;    // zero bytes after them to the block boundary
};

}  // namespace vemo::installer
