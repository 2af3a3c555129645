/*
 * Turns a compressed archive file into tar entries in two layers. zstdStream pulls compressed
 * bytes from the file and hands out decompressed ones; tarReader takes its bytes from a function
 * that fills a span and reports one entry per successful Next. remaining_ and padding_ tie Next to
 * Read: Next sets them for the entry it returns, Read lowers remaining_, and the following Next
 * skips what is left. Both layers only move forward, so an entry's contents must be read before
 * the next header is asked for.
 */
#include "internal/installer/tar_stream.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "internal/core/strconv.h"

namespace vemo::installer {

// dctx_ is stored before the window limit is set, so the destructor frees the context when that
// step fails. The file is kept as a pointer and must outlive the stream.
core::Result<std::unique_ptr<zstdStream>> zstdStream::Open(platform::File& file) {
  std::unique_ptr<zstdStream> s(new zstdStream());
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) return std::unexpected(core::NewError("zstd: cannot allocate a decoder"));
  s->dctx_ = dctx;
  size_t rc = ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, ollamaZSTDWindowLogMax);
  if (ZSTD_isError(rc)) return std::unexpected(core::Errorf("zstd: {}", ZSTD_getErrorName(rc)));
  s->file_ = &file;
  s->in_.resize(ZSTD_DStreamInSize());
  return s;
}

zstdStream::~zstdStream() {
  if (dctx_ != nullptr) ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_));
}

// Loops until there is output: a decoder call may take in input and give nothing back yet, and
// returning 0 then would look like the end. An empty out also gets 0, wherever the stream stands.
core::Result<size_t> zstdStream::Read(std::span<char> out) {
  if (out.empty()) return size_t{0};
  auto* dctx = static_cast<ZSTD_DCtx*>(dctx_);
  for (;;) {
    if (inPos_ == inEnd_ && !inputDone_) {
      auto n = file_->Read(std::span<char>(in_.data(), in_.size()));
      if (!n) return std::unexpected(n.error());
      inPos_ = 0;
      inEnd_ = *n;
      if (*n == 0) inputDone_ = true;
    }
    if (inPos_ == inEnd_ && inputDone_) {
      if (frameOpen_) return std::unexpected(core::NewError("unexpected EOF"));
      return size_t{0};
    }
    ZSTD_inBuffer input{in_.data(), inEnd_, inPos_};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    size_t rc = ZSTD_decompressStream(dctx, &output, &input);
    inPos_ = input.pos;
    if (ZSTD_isError(rc)) return std::unexpected(core::Errorf("zstd: {}", ZSTD_getErrorName(rc)));
    // ZSTD_decompressStream returns 0 only once a frame is completely decoded and flushed. That
    // lets the end-of-input branch above tell a finished stream from one cut off inside a frame.
    frameOpen_ = rc != 0;
    if (output.pos > 0) return output.pos;
  }
}

namespace {

constexpr size_t kBlock = 512;

bool allZero(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

std::string cString(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(p, len);
}

const core::Error errHeader = core::NewError("archive/tar: invalid tar header");

// A numeric field: octal text (spaces and NULs around it), or base-256
// (first byte's top bit set) as GNU writes large values; a negative
// base-256 value comes back as its two's-complement, a huge number.
core::Result<uint64_t> parseNumeric(const char* p, size_t n) {
  if (n > 0 && (static_cast<unsigned char>(p[0]) & 0x80) != 0) {
    // Bit 0x40 is the sign, which leaves six value bits in the first byte. A negative value starts
    // with ones above them, so twelve 0xff bytes come out as 2^64 - 1.
    const bool negative = (static_cast<unsigned char>(p[0]) & 0x40) != 0;
    uint64_t v = static_cast<unsigned char>(p[0]) & 0x3f;
    if (negative) v |= ~uint64_t{0x3f};
    for (size_t i = 1; i < n; ++i) {
      // The next shift would push set bits off the top, so a positive value that needs more than
      // 64 bits is refused instead of wrapping.
      if (!negative && (v >> 56) != 0) return std::unexpected(errHeader);
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
  }
  std::string_view s(p, n);
  // The explicit length 2 keeps the NUL in the set; without it the literal would end at the space.
  // A field of only spaces and NULs reads as 0.
  size_t b = s.find_first_not_of(std::string_view(" \0", 2));
  if (b == std::string_view::npos) return uint64_t{0};
  s = s.substr(b);
  size_t e = s.find_first_of(std::string_view(" \0", 2));
  if (e != std::string_view::npos) s = s.substr(0, e);
  auto v = core::ParseUint(s, 8, 64);
  if (!v) return std::unexpected(errHeader);
  return *v;
}

// The eight checksum bytes at 148 count as spaces, since the field cannot include its own sum.
// Some old tars summed signed bytes, so either sum is accepted: a byte 0xe9 adds 233 to one and
// takes 23 from the other.
bool checksumOK(const char* block) {
  auto stored = parseNumeric(block + 148, 8);
  if (!stored) return false;
  uint64_t unsignedSum = 0;
  int64_t signedSum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return *stored == unsignedSum || static_cast<int64_t>(*stored) == signedSum;
}

// PAX records "<len> <key>=<value>\n", in order; a later key wins.
core::Error parsePAX(std::string_view data, std::map<std::string, std::string>& out) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos) return errHeader;
    auto len = core::ParseUint(data.substr(0, sp), 10, 64);
    // The length covers the whole record: digits, space and newline. For "12 path=a/b" and its
    // newline, sp is 2 and the record text is 12 - 2 - 1 = 9 bytes, newline included.
    if (!len || *len <= sp + 1 || *len > data.size()) return errHeader;
    std::string_view rec = data.substr(sp + 1, *len - sp - 1);
    if (rec.empty() || rec.back() != '\n') return errHeader;
    rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return errHeader;
    out[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
    data.remove_prefix(*len);
  }
  return {};
}

// Extensions larger than this are refused: names and link targets are
// bounded far below it, and a forged size must not make the reader hold
// gigabytes.
constexpr uint64_t kMaxExtension = 1 << 20;

}  // namespace

// cleanEnd is true only when the source ended before the first byte; an error is returned even
// then. Next needs it to tell the archive's end from a block cut short.
core::Error tarReader::readFull(char* out, size_t n, bool& cleanEnd) {
  size_t got = 0;
  cleanEnd = false;
  while (got < n) {
    auto r = source_(std::span<char>(out + got, n - got));
    if (!r) return r.error();
    if (*r == 0) {
      if (got == 0) cleanEnd = true;
      return core::NewError("unexpected EOF");
    }
    got += *r;
  }
  return {};
}

core::Error tarReader::skip(uint64_t n) {
  char buf[8192];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
    bool clean = false;
    if (auto err = readFull(buf, want, clean)) return err;
    n -= want;
  }
  return {};
}

core::Result<std::string> tarReader::readExtension(uint64_t size) {
  if (size > kMaxExtension) return std::unexpected(errHeader);
  std::string data(static_cast<size_t>(size), '\0');
  bool clean = false;
  if (size > 0) {
    if (auto err = readFull(data.data(), data.size(), clean)) return std::unexpected(err);
  }
  // 700 bytes leave 188 in the last block, so 324 are skipped. The outer remainder turns 512 into
  // 0 when size is already a multiple.
  uint64_t pad = (kBlock - size % kBlock) % kBlock;
  if (auto err = skip(pad)) return std::unexpected(err);
  return data;
}

core::Result<tarHeader> tarReader::Next() {
  if (auto err = skip(remaining_ + padding_)) return std::unexpected(err);
  remaining_ = padding_ = 0;
  std::map<std::string, std::string> pax;
  std::string longName, longLink;
  bool haveLongName = false, haveLongLink = false;
  for (;;) {
    char block[kBlock];
    bool clean = false;
    if (auto err = readFull(block, kBlock, clean)) {
      if (clean) return std::unexpected(errTarEnd);
      return std::unexpected(err);
    }
    if (allZero(block, kBlock)) {
      // A second zero block ends the archive; so does the stream's end.
      if (auto err = readFull(block, kBlock, clean)) {
        if (clean) return std::unexpected(errTarEnd);
        return std::unexpected(err);
      }
      if (allZero(block, kBlock)) return std::unexpected(errTarEnd);
      return std::unexpected(errHeader);
    }
    if (!checksumOK(block)) return std::unexpected(errHeader);
    auto size = parseNumeric(block + 124, 12);
    if (!size) return std::unexpected(size.error());
    const unsigned char flag = static_cast<unsigned char>(block[156]);
    if (flag == 'x' || flag == 'L' || flag == 'K') {
      auto data = readExtension(*size);
      if (!data) return std::unexpected(data.error());
      if (flag == 'x') {
        if (auto err = parsePAX(*data, pax)) return std::unexpected(err);
      } else if (flag == 'L') {
        longName = cString(data->data(), data->size());
        haveLongName = true;
      } else {
        longLink = cString(data->data(), data->size());
        haveLongLink = true;
      }
      continue;
    }
    tarHeader h;
    h.Typeflag = flag;
    h.Size = *size;
    auto mode = parseNumeric(block + 100, 8);
    if (!mode) return std::unexpected(mode.error());
    h.Mode = static_cast<int64_t>(*mode & 07777777);
    h.Name = cString(block, 100);
    h.Linkname = cString(block + 157, 100);
    // Only this exact magic has a name prefix at 345; GNU's own format has a space after "ustar"
    // and uses those bytes for other fields.
    if (std::memcmp(block + 257, "ustar\0", 6) == 0) {
      std::string prefix = cString(block + 345, 155);
      if (!prefix.empty()) h.Name = prefix + "/" + h.Name;
    }
    // Order decides precedence: a GNU long name replaces the header's, and a PAX path, applied
    // after it, replaces both.
    if (haveLongName) h.Name = longName;
    if (haveLongLink) h.Linkname = longLink;
    if (auto it = pax.find("path"); it != pax.end()) h.Name = it->second;
    if (auto it = pax.find("linkpath"); it != pax.end()) h.Linkname = it->second;
    // This must come before remaining_ is set, or the reader would lose its place among the
    // blocks. The PAX size is decimal, unlike the header's octal text.
    if (auto it = pax.find("size"); it != pax.end()) {
      auto v = core::ParseUint(it->second, 10, 64);
      if (!v) return std::unexpected(errHeader);
      h.Size = *v;
    }
    h.PAXRecords = std::move(pax);
    // Only regular files and the rarer kinds carry contents; links and
    // folders carry none whatever their size field says, as GNU tar reads
    // them.
    const bool hasData = flag == 0 || flag == '0' || flag == '7' || flag == 'S' || flag == 'g';
    remaining_ = hasData ? h.Size : 0;
    padding_ = hasData ? (kBlock - h.Size % kBlock) % kBlock : 0;
    return h;
  }
}

// Asks the source for no more than remaining_, so padding and the next header are never handed out
// as contents. A call may return fewer bytes than out holds.
core::Result<size_t> tarReader::Read(std::span<char> out) {
  if (remaining_ == 0 || out.empty()) return size_t{0};
  size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, out.size()));
  auto n = source_(out.subspan(0, want));
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::unexpected(core::NewError("unexpected EOF"));
  remaining_ -= *n;
  return *n;
}

}  // namespace vemo::installer
