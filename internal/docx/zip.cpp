/*
 * Keeps two buffers: one takes local headers and compressed data as they come, the other collects
 * the central directory until Close appends it. The calls run Create, then Write as often as
 * needed, and finally Close; Create and Close both end the open entry first. A local header starts
 * with zeros for the CRC-32 and sizes, which endEntry patches once they are known. The first error
 * is kept in failed_ and returned by later calls.
 */
#include "internal/docx/zip.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "internal/core/quote.h"

namespace vemo::docx {
namespace {

// put32 writes the low byte first, so this signature lands in the archive as P, K, 3, 4.
constexpr uint32_t localHeaderSignature = 0x04034b50;
constexpr uint32_t centralHeaderSignature = 0x02014b50;
constexpr uint32_t endSignature = 0x06054b50;
constexpr uint16_t versionNeeded = 20;  // Deflate
constexpr uint16_t methodDeflate = 8;
constexpr uint16_t dosTime = 0;                            // 00:00:00
constexpr uint16_t dosDate = (0 << 9) | (1 << 5) | 1;      // 1980-01-01
constexpr size_t localHeaderSize = 30;
constexpr size_t centralHeaderSize = 46;
constexpr size_t endRecordSize = 22;
constexpr uint64_t max32 = 0xFFFFFFFFu;
constexpr size_t maxEntries = 0xFFFF;
constexpr size_t deflateChunk = 64 * 1024;

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void patch32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

core::Error tooLarge(uint64_t limit) {
  return core::Errorf("the archive would pass its limit of {} bytes", limit);
}

const core::Error errOutOfMemory = core::NewError("out of memory");

}  // namespace

zipWriter::zipWriter(uint64_t limit) : limit_(limit < max32 ? limit : max32) {}

zipWriter::~zipWriter() {
  if (streamReady_) deflateEnd(&stream_);
}

core::Error zipWriter::fail(core::Error err) {
  failed_ = err;
  return err;
}

core::Error zipWriter::deflateInto(std::string_view data, int flush) {
  // zlib counts in uInt; larger pieces go in slices.
  constexpr size_t maxSlice = 1u << 30;
  // Runs at least once, because endEntry passes empty data with Z_FINISH to draw out what zlib
  // still holds. The caller's flush mode goes only with the last slice: 2.5 GiB go as 1, 1 and 0.5
  // GiB.
  do {
    size_t slice = data.size() < maxSlice ? data.size() : maxSlice;
    bool last = slice == data.size();
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(slice);
    int mode = last ? flush : Z_NO_FLUSH;
    for (;;) {
      size_t at = out_.size();
      out_.resize(at + deflateChunk);
      stream_.next_out = reinterpret_cast<Bytef*>(out_.data() + at);
      stream_.avail_out = static_cast<uInt>(deflateChunk);
      int rc = deflate(&stream_, mode);
      // Cuts the buffer back to what deflate filled: 1000 bytes written leave avail_out at 64536,
      // so 1000 of the 65536 stay.
      out_.resize(at + deflateChunk - stream_.avail_out);
      if (rc == Z_STREAM_ERROR) return core::Errorf("deflate failed ({})", rc);
      if (out_.size() > limit_) return tooLarge(limit_);
      // Spare output room means the slice is used up, while Z_FINISH must go on until zlib reports
      // the end. Z_BUF_ERROR, a possible answer to an empty piece, is harmless and ends the loop
      // here.
      if (mode == Z_FINISH ? rc == Z_STREAM_END : stream_.avail_out != 0) break;
    }
    data.remove_prefix(slice);
  } while (!data.empty());
  return {};
}

core::Error zipWriter::endEntry() {
  if (!open_) return {};
  open_ = false;
  if (auto err = deflateInto({}, Z_FINISH)) return err;
  // Whatever follows the header and name is compressed data: with offset 0, a 15-byte name and 545
  // bytes in out_, 500 remain.
  current_.compressed = out_.size() - current_.offset - localHeaderSize - current_.name.size();
  if (current_.compressed > max32 || current_.size > max32) return tooLarge(limit_);
  // The CRC-32 sits 14 bytes into the local header, after the 4-byte signature and five 16-bit
  // fields; the two sizes follow it.
  patch32(out_, current_.offset + 14, current_.crc);
  patch32(out_, current_.offset + 18, static_cast<uint32_t>(current_.compressed));
  patch32(out_, current_.offset + 22, static_cast<uint32_t>(current_.size));

  put32(central_, centralHeaderSignature);
  put16(central_, versionNeeded);  // made by: version 2.0, MS-DOS attributes
  put16(central_, versionNeeded);
  put16(central_, 0);  // flags
  put16(central_, methodDeflate);
  put16(central_, dosTime);
  put16(central_, dosDate);
  put32(central_, current_.crc);
  put32(central_, static_cast<uint32_t>(current_.compressed));
  put32(central_, static_cast<uint32_t>(current_.size));
  put16(central_, static_cast<uint16_t>(current_.name.size()));
  put16(central_, 0);  // extra field
  put16(central_, 0);  // comment
  put16(central_, 0);  // disk
  put16(central_, 0);  // internal attributes
  put32(central_, 0);  // external attributes
  put32(central_, static_cast<uint32_t>(current_.offset));
  central_ += current_.name;
  ++entries_;
  return {};
}

core::Error zipWriter::Create(std::string_view name) {
  if (failed_) return failed_;
  try {
    // Must come before anything is added to out_, since endEntry measures the compressed size by
    // the buffer's end.
    if (auto err = endEntry()) return fail(err);
    // The length field has 16 bits, and a trailing slash would mark a directory.
    if (name.empty() || name.size() > 0xFFFF || name.back() == '/') {
      return fail(core::Errorf("invalid entry name {}", core::Quote(name)));
    }
    if (entries_ >= maxEntries) return fail(core::NewError("too many entries for an archive without ZIP64"));
    if (out_.size() + localHeaderSize + name.size() > limit_) return fail(tooLarge(limit_));
    if (!streamReady_) {
      // Negative window bits ask for raw deflate, without zlib's header and checksum, as ZIP
      // entries need. Later entries reset this stream instead of setting up a new one.
      int rc = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      if (rc != Z_OK) return fail(core::Errorf("deflate could not start ({})", rc));
      streamReady_ = true;
    } else if (int rc = deflateReset(&stream_); rc != Z_OK) {
      return fail(core::Errorf("deflate could not start ({})", rc));
    }
    // The offset is taken before the header is appended, because the central directory points at
    // the header's first byte.
    current_ = entry{std::string(name), out_.size(), static_cast<uint32_t>(crc32(0L, Z_NULL, 0)), 0, 0};
    put32(out_, localHeaderSignature);
    put16(out_, versionNeeded);
    put16(out_, 0);  // flags: sizes and CRC-32 stand in this header
    put16(out_, methodDeflate);
    put16(out_, dosTime);
    put16(out_, dosDate);
    put32(out_, 0);  // CRC-32, sizes: filled in when the entry ends
    put32(out_, 0);
    put32(out_, 0);
    put16(out_, static_cast<uint16_t>(name.size()));
    put16(out_, 0);
    out_ += name;
    open_ = true;
    return {};
  } catch (const std::bad_alloc&) {
    return fail(errOutOfMemory);
  } catch (const std::length_error&) {
    return fail(errOutOfMemory);
  }
}

core::Error zipWriter::Write(std::span<const std::string_view> pieces) {
  if (failed_) return failed_;
  if (!open_) return fail(core::NewError("no entry is open"));
  try {
    for (std::string_view piece : pieces) {
      // Size and CRC-32 cover the uncompressed bytes, while the limit in deflateInto applies to
      // the archive.
      current_.size += piece.size();
      if (current_.size > max32) return fail(tooLarge(limit_));
      uLong crc = current_.crc;
      for (std::string_view rest = piece; !rest.empty();) {
        size_t n = rest.size() < (1u << 30) ? rest.size() : (1u << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(n));
        rest.remove_prefix(n);
      }
      current_.crc = static_cast<uint32_t>(crc);
      // zlib may hold input back here; endEntry draws it out.
      if (auto err = deflateInto(piece, Z_NO_FLUSH)) return fail(err);
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(errOutOfMemory);
  } catch (const std::length_error&) {
    return fail(errOutOfMemory);
  }
}

core::Result<std::string> zipWriter::Close() {
  if (failed_) return std::unexpected(failed_);
  try {
    if (auto err = endEntry()) return std::unexpected(fail(err));
    uint64_t directoryAt = out_.size();
    // Counts the directory and the end record before either is appended.
    if (directoryAt + central_.size() + endRecordSize > limit_) return std::unexpected(fail(tooLarge(limit_)));
    out_ += central_;
    put32(out_, endSignature);
    put16(out_, 0);  // this disk
    put16(out_, 0);  // disk of the central directory
    put16(out_, static_cast<uint16_t>(entries_));
    put16(out_, static_cast<uint16_t>(entries_));
    put32(out_, static_cast<uint32_t>(central_.size()));
    put32(out_, static_cast<uint32_t>(directoryAt));
    put16(out_, 0);  // comment
    // Makes each later call fail, since the return below moves out_ away.
    failed_ = core::NewError("the archive is closed");
    return std::move(out_);
  } catch (const std::bad_alloc&) {
    return std::unexpected(fail(errOutOfMemory));
  } catch (const std::length_error&) {
    return std::unexpected(fail(errOutOfMemory));
  }
}

}  // namespace vemo::docx
