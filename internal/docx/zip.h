// A ZIP archive written into memory, entry by entry, each compressed with
// Deflate (zlib's raw deflate at the default level): local headers carry the
// CRC-32 and both sizes (no data descriptors), every entry the same fixed
// DOS time (1980-01-01 00:00:00), no directory entries, no extra fields and
// no ZIP64. One writer builds one archive from one thread.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::docx {

class zipWriter {
 public:
  // An archive that may grow to limit bytes (at most 0xFFFFFFFF).
  explicit zipWriter(uint64_t limit);
  ~zipWriter();
  zipWriter(const zipWriter&) = delete;
  zipWriter& operator=(const zipWriter&) = delete;

  // Ends the entry being written, if any, and starts one named name.
  core::Error Create(std::string_view name);
  // Adds the pieces, in order, to the entry being written.
  core::Error Write(std::span<const std::string_view> pieces);
  // Ends the last entry, writes the central directory and gives the archive.
  // After any error the writer refuses everything with that error.
  core::Result<std::string> Close();

 private:
  struct entry {
    std::string name;
    uint64_t offset = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
  };
  core::Error endEntry();
  core::Error deflateInto(std::string_view data, int flush);
  core::Error fail(core::Error err);

  uint64_t limit_;
  std::string out_;
  std::string central_;
  size_t entries_ = 0;
  entry current_;
  bool open_ = false;  // an entry is being written
  bool streamReady_ = false;
  z_stream stream_{};
  core::Error failed_;
};

}  // namespace vemo::docx
