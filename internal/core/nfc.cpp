#include "internal/core/nfc.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>

#include "internal/core/utf8.h"

namespace vemo::core {
namespace {

// ---- Decoding the embedded table text -------------------------------------

// Standard base64 with padding; carriage returns and line feeds are skipped.
// Bad input gives "illegal base64 data at input byte N".
Result<std::string> decodeBase64(std::string_view in) {
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto illegal = [](size_t at) {
    return std::unexpected(NewError(fmt::format("illegal base64 data at input byte {}", at)));
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t quantum = 0;
  int have = 0;          // sextets in the current quantum
  size_t quantumAt = 0;  // input offset where the current quantum began
  int padding = 0;       // '=' seen in the current quantum
  bool ended = false;    // a padded quantum closed the text
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return illegal(i);
    if (have == 0 && padding == 0) quantumAt = i;
    if (c == '=') {
      if (have + padding < 2) return illegal(i);
      ++padding;
      if (have + padding == 4) {
        if (have == 2) {
          out.push_back(static_cast<char>(quantum >> 4));
        } else {
          out.push_back(static_cast<char>(quantum >> 10));
          out.push_back(static_cast<char>(quantum >> 2));
        }
        ended = true;
      }
      continue;
    }
    int v = value(c);
    if (v < 0 || padding > 0) return illegal(i);
    quantum = quantum << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(quantum >> 16));
      out.push_back(static_cast<char>(quantum >> 8));
      out.push_back(static_cast<char>(quantum));
      quantum = 0;
      have = 0;
    }
  }
  if (have != 0 || padding != 0) {
    if (!ended) return illegal(quantumAt);
  }
  return out;
}

Error eofError(size_t got) { return NewError(got == 0 ? "EOF" : "unexpected EOF"); }

// Reads one gzip member header (RFC 1952) at data[pos], moving pos past it.
Error readGzipHeader(std::string_view data, size_t& pos) {
  const size_t left = data.size() - pos;
  if (left < 10) return eofError(left);
  const auto* h = reinterpret_cast<const unsigned char*>(data.data() + pos);
  if (h[0] != 0x1F || h[1] != 0x8B || h[2] != 8) return NewError("gzip: invalid header");
  const unsigned flags = h[3];
  const size_t start = pos;
  pos += 10;
  auto need = [&](size_t n) -> Error {
    if (data.size() - pos < n) return NewError("unexpected EOF");
    return {};
  };
  if (flags & 0x04) {  // FEXTRA
    if (Error err = need(2)) return err;
    size_t len = static_cast<unsigned char>(data[pos]) | static_cast<unsigned char>(data[pos + 1]) << 8;
    pos += 2;
    if (Error err = need(len)) return err;
    pos += len;
  }
  for (unsigned flag : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & flag)) continue;
    size_t end = data.find('\0', pos);
    if (end == std::string_view::npos) return NewError("unexpected EOF");
    pos = end + 1;
  }
  if (flags & 0x02) {  // FHCRC: low 16 bits of the header's CRC-32
    if (Error err = need(2)) return err;
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(data.data() + start), static_cast<uInt>(pos - start));
    unsigned want = static_cast<unsigned char>(data[pos]) | static_cast<unsigned char>(data[pos + 1]) << 8;
    if ((crc & 0xFFFF) != want) return NewError("gzip: invalid header");
    pos += 2;
  }
  return {};
}

uint32_t littleEndian32(std::string_view data, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Inflates the gzip members of data into out; members are concatenated as
// one stream. The two error slots separate a failing first header ("open")
// from any later failure ("read") and a failing stream release ("close").
struct GunzipFailure {
  enum Stage { Open, Read, Close } stage;
  Error cause;
};

std::optional<GunzipFailure> gunzip(std::string_view data, std::string& out) {
  size_t pos = 0;
  if (Error err = readGzipHeader(data, pos)) return GunzipFailure{GunzipFailure::Open, err};
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
    return GunzipFailure{GunzipFailure::Open, NewError(zs.msg ? zs.msg : "zlib initialisation failed")};
  }
  std::optional<GunzipFailure> failure;
  char chunk[16384];
  while (!failure) {
    // One member: raw deflate data, then CRC-32 and size (little-endian).
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t memberSize = 0;
    const size_t memberStart = pos;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
      zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size() - pos, 1u << 30));
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      const uInt before = zs.avail_in;
      rc = inflate(&zs, Z_NO_FLUSH);
      pos += before - zs.avail_in;
      const size_t produced = sizeof chunk - zs.avail_out;
      out.append(chunk, produced);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk), static_cast<uInt>(produced));
      memberSize += produced;
      if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) {
        failure = GunzipFailure{GunzipFailure::Read,
                                NewError(fmt::format("flate: corrupt input before offset {}", pos - memberStart))};
        break;
      }
      if (rc != Z_STREAM_END && produced == 0 && pos == data.size()) {
        failure = GunzipFailure{GunzipFailure::Read, NewError("unexpected EOF")};
        break;
      }
    }
    if (failure) break;
    if (data.size() - pos < 8) {
      failure = GunzipFailure{GunzipFailure::Read, NewError("unexpected EOF")};
      break;
    }
    if (littleEndian32(data, pos) != static_cast<uint32_t>(crc) ||
        littleEndian32(data, pos + 4) != static_cast<uint32_t>(memberSize)) {
      failure = GunzipFailure{GunzipFailure::Read, NewError("gzip: invalid checksum")};
      break;
    }
    pos += 8;
    if (pos == data.size()) break;
    // Another member follows.
    if (Error err = readGzipHeader(data, pos)) {
      failure = GunzipFailure{GunzipFailure::Read, err};
      break;
    }
    if (inflateReset(&zs) != Z_OK) {
      failure = GunzipFailure{GunzipFailure::Read, NewError("zlib reset failed")};
    }
  }
  if (inflateEnd(&zs) != Z_OK && !failure) {
    failure = GunzipFailure{GunzipFailure::Close, NewError("zlib: inconsistent stream state")};
  }
  return failure;
}

// Big-endian reads over the inflated table; a short read reports "EOF" when
// nothing was left and "unexpected EOF" otherwise.
class TableReader {
 public:
  explicit TableReader(std::string_view data) : data_(data) {}
  size_t left() const { return data_.size() - pos_; }

  Error read(size_t n, uint32_t& value) {
    if (left() < n) {
      Error err = eofError(left());
      pos_ = data_.size();
      return err;
    }
    value = 0;
    for (size_t i = 0; i < n; ++i) value = value << 8 | static_cast<unsigned char>(data_[pos_ + i]);
    pos_ += n;
    return {};
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

Error decodeTable(std::string_view raw, CanonicalNFCTables& tables) {
  if (raw.size() < 6 || raw.substr(0, 6) != "VNFC01") {
    return NewError("embedded Unicode NFC data has an invalid header");
  }
  TableReader in(raw.substr(6));
  auto data = [](const Error& cause) { return Errorf("decode embedded Unicode NFC data: {}", cause); };
  // A count cannot exceed the records the remaining bytes could hold.
  auto reserveFor = [&](auto& table, uint32_t count, size_t recordSize) {
    table.reserve(std::min<size_t>(count, in.left() / recordSize));
  };
  uint32_t count = 0;

  tables.canonicalNFCDecompositions.clear();
  if (Error err = in.read(4, count)) return data(err);
  reserveFor(tables.canonicalNFCDecompositions, count, 10);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t cp = 0, length = 0;
    if (Error err = in.read(4, cp)) return data(err);
    if (Error err = in.read(2, length)) return Errorf("decode embedded Unicode NFC decomposition: {}", err);
    std::vector<int32_t> points;
    points.reserve(std::min<size_t>(length, in.left() / 4));
    for (uint32_t j = 0; j < length; ++j) {
      uint32_t p = 0;
      if (Error err = in.read(4, p)) return data(err);
      points.push_back(static_cast<int32_t>(p));
    }
    tables.canonicalNFCDecompositions[static_cast<int32_t>(cp)] = std::move(points);
  }

  tables.canonicalNFCCombiningClass.clear();
  if (Error err = in.read(4, count)) return data(err);
  reserveFor(tables.canonicalNFCCombiningClass, count, 5);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t cp = 0, ccc = 0;
    if (Error err = in.read(4, cp)) return data(err);
    if (Error err = in.read(1, ccc)) return Errorf("decode embedded Unicode NFC combining class: {}", err);
    tables.canonicalNFCCombiningClass[static_cast<int32_t>(cp)] = static_cast<uint8_t>(ccc);
  }

  tables.canonicalNFCCompositions.clear();
  if (Error err = in.read(4, count)) return data(err);
  reserveFor(tables.canonicalNFCCompositions, count, 12);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t first = 0, second = 0, composite = 0;
    if (Error err = in.read(4, first)) return data(err);
    if (Error err = in.read(4, second)) return data(err);
    if (Error err = in.read(4, composite)) return data(err);
    tables.canonicalNFCCompositions[{static_cast<int32_t>(first), static_cast<int32_t>(second)}] =
        static_cast<int32_t>(composite);
  }

  if (in.left() != 0) return NewError("embedded Unicode NFC data has trailing bytes");
  return {};
}

// ---- Lookup tables for normalisation --------------------------------------
//
// The three loaded tables are turned once into flat arrays: a two-stage
// lookup from code point to a record that holds everything normalisation
// asks of it (class, decomposition, the compositions it starts, and whether
// text may be cut before it), so that each character costs two array reads.

constexpr char32_t kHangulBase = 0xAC00;
constexpr char32_t kHangulCount = 11172;
constexpr char32_t kLeadBase = 0x1100;
constexpr char32_t kLeadLast = 0x1112;
constexpr char32_t kVowelBase = 0x1161;
constexpr char32_t kVowelLast = 0x1175;
constexpr char32_t kTrailBase = 0x11A7;
constexpr char32_t kTrailFirst = 0x11A8;
constexpr char32_t kTrailLast = 0x11C2;

// One code point of a stretch being normalised.
struct Rune {
  char32_t cp;
  uint8_t ccc;
  bool second;  // may combine with a starter before it
};

struct Composition {
  char32_t second;
  char32_t composite;
};

// Record flags.
// A second of a composition pair, a Hangul vowel or a Hangul trailing
// consonant: a code point that can merge into a starter before it.
constexpr uint8_t kSecond = 1;
// The code point's decomposition begins with a class-0 code point that never
// merges into what precedes it. Normalisation then cannot carry anything
// across the point before it: the text on either side normalises on its own.
constexpr uint8_t kBoundaryBefore = 2;
// Replaced by its decomposition from the table.
constexpr uint8_t kDecomposes = 4;
// A Hangul syllable, decomposed arithmetically.
constexpr uint8_t kHangulSyllable = 8;
// A non-starter that neither decomposes nor merges into a starter. After a
// stable code point, a run of them in order of class is already normal: the
// stable code point recomposes from its decomposition whatever marks of lower
// class come between its parts, and these marks stay as they are.
constexpr uint8_t kInertMark = 16;

struct CharRecord {
  uint32_t decompositionAt = 0;  // first part in decompositionParts
  uint32_t compositionAt = 0;    // first entry in compositions, sorted by second
  uint16_t decompositionLength = 0;
  uint16_t compositionCount = 0;
  uint8_t ccc = 0;
  uint8_t flags = 0;
};

constexpr unsigned kBlockShift = 6;
constexpr char32_t kBlockSize = char32_t{1} << kBlockShift;
constexpr char32_t kBlockMask = kBlockSize - 1;

struct FlatNFCTables {
  std::vector<uint16_t> blocks;   // code point >> kBlockShift → block number
  std::vector<uint16_t> entries;  // block number * kBlockSize + low bits → record
  // Record 0 stands for every code point that no table mentions. Records
  // below stableLimit are stable: the code point has a boundary before it and
  // is its own NFC form, so wherever the next code point also has a boundary
  // before it (or the text ends) normalisation leaves it as it is.
  std::vector<CharRecord> records;
  uint32_t stableLimit = 0;
  std::vector<Rune> decompositionParts;
  std::vector<Composition> compositions;
  bool replacementBoundary = false;  // U+FFFD, which each invalid byte reads as, has a boundary before it
  // One bit per code point of U+0000..U+FFFF, set when stable: one read
  // instead of two for the two- and three-byte forms. Surrogates, which
  // UTF-8 cannot carry, are clear.
  uint64_t stableBMP[0x10000 / 64] = {};
  // By the low five bits of a two-byte lead byte: the run of neighbouring
  // lead bytes under which every code point is stable, but for at most one
  // under this lead byte (Greek has U+0387 among its letters). last is 0 for
  // a lead byte with more than one code point that is not stable.
  struct TwoByteRun {
    uint8_t first = 0, last = 0;
    // The one two-byte sequence of the run that is not stable, or 0xFF 0xFF.
    uint8_t exceptionLead = 0xFF, exceptionContinuation = 0xFF;
  };
  TwoByteRun twoByteRuns[0x20];

  // c must be at most MaxRune.
  uint16_t index(char32_t c) const {
    return entries[size_t{blocks[c >> kBlockShift]} << kBlockShift | (c & kBlockMask)];
  }
  const CharRecord& record(char32_t c) const { return records[c <= MaxRune ? index(c) : 0]; }
};

// A growable array whose first N elements live inside the object: a stretch
// between two boundaries is short in real text, so normalising one rarely
// allocates. T is trivially copyable; new elements are left uninitialised.
template <class T, size_t N>
class InlineBuffer {
 public:
  InlineBuffer() = default;
  InlineBuffer(const InlineBuffer&) = delete;
  InlineBuffer& operator=(const InlineBuffer&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  void resize(size_t n) {
    if (n > capacity_) grow(n);
    size_ = n;
  }
  void push_back(const T& v) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = v;
  }

 private:
  void grow(size_t need) {
    const size_t capacity = std::max(need, capacity_ * 2);
    auto bigger = std::make_unique_for_overwrite<T[]>(capacity);
    std::memcpy(bigger.get(), data_, size_ * sizeof(T));
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
  }

  T inline_[N];
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = N;
};

using RuneBuffer = InlineBuffer<Rune, 64>;
using ByteBuffer = InlineBuffer<char, 256>;

// ---- Normalising a stretch of code points ---------------------------------

void appendCanonicalDecomposition(const FlatNFCTables& f, RuneBuffer& out, char32_t c, const CharRecord& r) {
  if (r.flags & kHangulSyllable) {
    const char32_t s = c - kHangulBase;
    const char32_t lead = kLeadBase + s / 588, vowel = kVowelBase + (s % 588) / 28;
    out.push_back({lead, 0, (f.record(lead).flags & kSecond) != 0});
    out.push_back({vowel, 0, (f.record(vowel).flags & kSecond) != 0});
    if (s % 28 != 0) {
      const char32_t trail = kTrailBase + s % 28;
      out.push_back({trail, 0, (f.record(trail).flags & kSecond) != 0});
    }
    return;
  }
  if (r.flags & kDecomposes) {
    const Rune* parts = f.decompositionParts.data() + r.decompositionAt;
    for (size_t i = 0; i < r.decompositionLength; ++i) out.push_back(parts[i]);
    return;
  }
  out.push_back({c, r.ccc, (r.flags & kSecond) != 0});
}

// Sorts each run of non-starters by class, keeping the order of equal
// classes. A stable sort keeps long runs of marks from turning quadratic.
void canonicalReorder(Rune* runes, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (runes[i].ccc == 0) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < n && runes[end].ccc != 0) ++end;
    if (end - i > 1) {
      if (end - i <= 16) {
        for (size_t j = i + 1; j < end; ++j) {
          Rune r = runes[j];
          size_t k = j;
          for (; k > i && runes[k - 1].ccc > r.ccc; --k) runes[k] = runes[k - 1];
          runes[k] = r;
        }
      } else {
        std::stable_sort(runes + i, runes + end, [](const Rune& a, const Rune& b) { return a.ccc < b.ccc; });
      }
    }
    i = end;
  }
}

// The composite of starter s and x, or 0 when they do not combine.
char32_t canonicalHangulComposition(char32_t s, char32_t x) {
  if (s >= kLeadBase && s <= kLeadLast && x >= kVowelBase && x <= kVowelLast) {
    return kHangulBase + ((s - kLeadBase) * 21 + (x - kVowelBase)) * 28;
  }
  if (s - kHangulBase < kHangulCount && (s - kHangulBase) % 28 == 0 && x >= kTrailFirst && x <= kTrailLast) {
    return s + (x - kTrailBase);
  }
  return 0;
}

char32_t compose(const FlatNFCTables& f, char32_t s, char32_t x) {
  if (char32_t h = canonicalHangulComposition(s, x)) return h;
  const CharRecord& r = f.record(s);
  const Composition* c = f.compositions.data() + r.compositionAt;
  for (const Composition* end = c + r.compositionCount; c != end && c->second <= x; ++c) {
    if (c->second == x) return c->composite;
  }
  return 0;
}

// Composes in place; returns the number of code points kept.
size_t canonicalCompose(const FlatNFCTables& f, Rune* runes, size_t n) {
  size_t out = 0;
  size_t starter = SIZE_MAX;
  uint8_t lastClass = 0;
  for (size_t i = 0; i < n; ++i) {
    const Rune x = runes[i];
    if (x.second && starter != SIZE_MAX && (lastClass == 0 || lastClass < x.ccc)) {
      if (char32_t c = compose(f, runes[starter].cp, x.cp)) {
        runes[starter].cp = c;
        continue;
      }
    }
    runes[out] = x;
    lastClass = x.ccc;
    if (x.ccc == 0) starter = out;
    ++out;
  }
  return out;
}

// A code point read from UTF-8 as DecodeRune reads it: a byte that does not
// start a valid, complete, shortest sequence is U+FFFD of one byte.
struct Decoded {
  char32_t cp;
  uint32_t size;
  bool valid;
};

[[gnu::always_inline]] inline Decoded decodeAt(const unsigned char* s, size_t n, size_t i) {
  const unsigned b0 = s[i];
  if (b0 < 0x80) return {b0, 1, true};
  const size_t left = n - i;
  if (b0 < 0xE0) {
    if (b0 >= 0xC2 && left >= 2 && (s[i + 1] & 0xC0) == 0x80) return {(b0 & 0x1F) << 6 | (s[i + 1] & 0x3Fu), 2, true};
  } else if (b0 < 0xF0) {
    if (left >= 3) {
      const unsigned b1 = s[i + 1], b2 = s[i + 2];
      const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;  // no overlong forms, no surrogates
      if (b1 >= lo && b1 <= hi && (b2 & 0xC0) == 0x80) {
        return {(b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F), 3, true};
      }
    }
  } else if (b0 <= 0xF4) {
    if (left >= 4) {
      const unsigned b1 = s[i + 1], b2 = s[i + 2], b3 = s[i + 3];
      const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80,
                     hi = b0 == 0xF4 ? 0x8F : 0xBF;  // no overlong forms, none past MaxRune
      if (b1 >= lo && b1 <= hi && (b2 & 0xC0) == 0x80 && (b3 & 0xC0) == 0x80) {
        return {(b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F), 4, true};
      }
    }
  }
  return {RuneError, 1, false};
}

// The UTF-8 form of runes[0, n) at out, which has room for 4 bytes each;
// returns the bytes written.
size_t encodeRunes(const Rune* runes, size_t n, char* out) {
  char* p = out;
  for (size_t i = 0; i < n; ++i) {
    char32_t r = runes[i].cp;
    if ((r >= 0xD800 && r <= 0xDFFF) || r > MaxRune) r = RuneError;
    if (r < 0x80) {
      *p++ = static_cast<char>(r);
    } else if (r < 0x800) {
      *p++ = static_cast<char>(0xC0 | r >> 6);
      *p++ = static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      *p++ = static_cast<char>(0xE0 | r >> 12);
      *p++ = static_cast<char>(0x80 | (r >> 6 & 0x3F));
      *p++ = static_cast<char>(0x80 | (r & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | r >> 18);
      *p++ = static_cast<char>(0x80 | (r >> 12 & 0x3F));
      *p++ = static_cast<char>(0x80 | (r >> 6 & 0x3F));
      *p++ = static_cast<char>(0x80 | (r & 0x3F));
    }
  }
  return static_cast<size_t>(p - out);
}

// The NFC form of s[begin, end), a stretch with a boundary at both ends, in
// bytes.
void normalizeStretch(const FlatNFCTables& f, const unsigned char* s, size_t n, size_t begin, size_t end,
                      RuneBuffer& runes, ByteBuffer& bytes) {
  runes.clear();
  for (size_t i = begin; i < end;) {
    const Decoded d = decodeAt(s, n, i);
    appendCanonicalDecomposition(f, runes, d.cp, f.records[f.index(d.cp)]);
    i += d.size;
  }
  canonicalReorder(runes.data(), runes.size());
  const size_t kept = canonicalCompose(f, runes.data(), runes.size());
  bytes.resize(4 * kept);
  bytes.resize(encodeRunes(runes.data(), kept, bytes.data()));
}

// ---- Building the lookup tables -------------------------------------------

[[noreturn]] void failTableBuild(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Fills f from the loaded tables. Code points beyond MaxRune, which UTF-8
// cannot carry, are left out.
void buildFlatTables(const CanonicalNFCTables& t, FlatNFCTables& f) {
  const auto inRange = [](int32_t c) { return c >= 0 && static_cast<char32_t>(c) <= MaxRune; };
  std::unordered_set<char32_t> seconds;
  std::map<char32_t, std::vector<Composition>> byFirst;
  for (const auto& [pair, composite] : t.canonicalNFCCompositions) {
    if (!inRange(pair.first) || !inRange(pair.second)) continue;
    seconds.insert(static_cast<char32_t>(pair.second));
    byFirst[static_cast<char32_t>(pair.first)].push_back(
        {static_cast<char32_t>(pair.second), static_cast<char32_t>(composite)});
  }
  for (auto& [first, list] : byFirst) {
    std::sort(list.begin(), list.end(), [](const Composition& a, const Composition& b) { return a.second < b.second; });
  }
  const auto classOf = [&](char32_t c) -> uint8_t {
    auto it = t.canonicalNFCCombiningClass.find(static_cast<int32_t>(c));
    return c > MaxRune || it == t.canonicalNFCCombiningClass.end() ? 0 : it->second;
  };
  const auto isSecond = [&](char32_t c) {
    return (c >= kVowelBase && c <= kVowelLast) || (c >= kTrailFirst && c <= kTrailLast) || seconds.contains(c);
  };

  // Every code point that a table or the Hangul composition mentions.
  std::vector<char32_t> points;
  for (const auto& [c, d] : t.canonicalNFCDecompositions) {
    if (inRange(c)) points.push_back(static_cast<char32_t>(c));
  }
  for (const auto& [c, k] : t.canonicalNFCCombiningClass) {
    if (inRange(c)) points.push_back(static_cast<char32_t>(c));
  }
  for (char32_t c : seconds) points.push_back(c);
  for (const auto& [c, list] : byFirst) points.push_back(c);
  for (char32_t c = kVowelBase; c <= kVowelLast; ++c) points.push_back(c);
  for (char32_t c = kTrailFirst; c <= kTrailLast; ++c) points.push_back(c);
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());

  // A syllable's decomposition starts with its leading consonant.
  bool leadCombines = false;
  for (char32_t c = kLeadBase; c <= kLeadLast; ++c) leadCombines = leadCombines || isSecond(c);
  const uint8_t syllableFlags = kHangulSyllable | (leadCombines ? 0 : kBoundaryBefore);

  f = FlatNFCTables{};
  f.records.push_back({.flags = kBoundaryBefore});  // 0: no table mentions the code point
  f.records.push_back({.flags = syllableFlags});    // 1: any other Hangul syllable
  std::vector<std::pair<char32_t, uint32_t>> recordOf;
  recordOf.reserve(points.size());
  for (char32_t c : points) {
    CharRecord r;
    r.ccc = classOf(c);
    if (c - kHangulBase < kHangulCount) {
      r.flags = syllableFlags;
    } else {
      if (isSecond(c)) r.flags |= kSecond;
      auto it = t.canonicalNFCDecompositions.find(static_cast<int32_t>(c));
      if (it != t.canonicalNFCDecompositions.end()) {
        r.flags |= kDecomposes;
        r.decompositionAt = static_cast<uint32_t>(f.decompositionParts.size());
        r.decompositionLength = static_cast<uint16_t>(it->second.size());
        for (int32_t d : it->second) {
          const char32_t part = static_cast<char32_t>(d);
          f.decompositionParts.push_back({part, classOf(part), isSecond(part)});
        }
      }
      const bool startsClean = (r.flags & kDecomposes)
                                   ? r.decompositionLength > 0 && f.decompositionParts[r.decompositionAt].ccc == 0 &&
                                         !f.decompositionParts[r.decompositionAt].second
                                   : r.ccc == 0 && !(r.flags & kSecond);
      if (startsClean) r.flags |= kBoundaryBefore;
      if (r.ccc != 0 && !(r.flags & (kDecomposes | kSecond))) r.flags |= kInertMark;
    }
    if (auto it = byFirst.find(c); it != byFirst.end()) {
      if (it->second.size() > UINT16_MAX) failTableBuild("embedded Unicode NFC data has too many compositions");
      r.compositionAt = static_cast<uint32_t>(f.compositions.size());
      r.compositionCount = static_cast<uint16_t>(it->second.size());
      f.compositions.insert(f.compositions.end(), it->second.begin(), it->second.end());
    }
    recordOf.push_back({c, static_cast<uint32_t>(f.records.size())});
    f.records.push_back(r);
  }
  if (f.records.size() > UINT16_MAX) failTableBuild("embedded Unicode NFC data has too many code points");

  // The two stages. Blocks with the same entries are stored once.
  std::map<uint32_t, std::vector<uint16_t>> blockEntries;
  auto entriesOf = [&](uint32_t block) -> std::vector<uint16_t>& {
    auto [it, added] = blockEntries.try_emplace(block);
    if (added) it->second.assign(kBlockSize, 0);
    return it->second;
  };
  const char32_t lastSyllable = kHangulBase + kHangulCount - 1;
  for (char32_t block = kHangulBase >> kBlockShift; block <= lastSyllable >> kBlockShift; ++block) {
    std::vector<uint16_t>& entries = entriesOf(block);
    for (char32_t low = 0; low < kBlockSize; ++low) {
      if ((block << kBlockShift | low) - kHangulBase < kHangulCount) entries[low] = 1;
    }
  }
  for (const auto& [c, index] : recordOf) entriesOf(c >> kBlockShift)[c & kBlockMask] = static_cast<uint16_t>(index);
  f.blocks.assign((MaxRune >> kBlockShift) + 1, 0);
  f.entries.assign(kBlockSize, 0);
  std::map<std::vector<uint16_t>, uint16_t> stored{{f.entries, 0}};
  for (const auto& [block, entries] : blockEntries) {
    auto [it, added] = stored.try_emplace(entries, static_cast<uint16_t>(stored.size()));
    if (added) {
      if (stored.size() > UINT16_MAX) failTableBuild("embedded Unicode NFC data has too many code points");
      f.entries.insert(f.entries.end(), entries.begin(), entries.end());
    }
    f.blocks[block] = it->second;
  }

  // Which records are stable. Any code point with a boundary before it and
  // no decomposition is its own NFC form; a Hangul syllable recomposes from
  // its jamo by the arithmetic alone; any other decomposition is normalised
  // here and must give back the code point itself.
  std::vector<bool> stable(f.records.size());
  stable[0] = true;
  stable[1] = (syllableFlags & kBoundaryBefore) != 0;
  RuneBuffer runes;
  for (const auto& [c, index] : recordOf) {
    const CharRecord& r = f.records[index];
    if (!(r.flags & kBoundaryBefore)) continue;
    if ((r.flags & kHangulSyllable) || !(r.flags & kDecomposes)) {
      stable[index] = true;
      continue;
    }
    runes.clear();
    appendCanonicalDecomposition(f, runes, c, r);
    canonicalReorder(runes.data(), runes.size());
    stable[index] = canonicalCompose(f, runes.data(), runes.size()) == 1 && runes.data()[0].cp == c;
  }

  // Stable records first, so that one comparison of the index tells.
  std::vector<uint16_t> newIndex(f.records.size());
  std::vector<CharRecord> ordered;
  ordered.reserve(f.records.size());
  for (bool wantStable : {true, false}) {
    for (size_t i = 0; i < f.records.size(); ++i) {
      if (stable[i] != wantStable) continue;
      newIndex[i] = static_cast<uint16_t>(ordered.size());
      ordered.push_back(f.records[i]);
    }
    if (wantStable) f.stableLimit = static_cast<uint32_t>(ordered.size());
  }
  f.records = std::move(ordered);
  for (uint16_t& e : f.entries) e = newIndex[e];
  f.replacementBoundary = (f.record(RuneError).flags & kBoundaryBefore) != 0;
  for (char32_t c = 0; c < 0x10000; ++c) {
    if ((c < 0xD800 || c > 0xDFFF) && f.index(c) < f.stableLimit) f.stableBMP[c >> 6] |= uint64_t{1} << (c & 63);
  }
  // The unstable code points under each two-byte lead byte (C0 and C1 only
  // start overlong forms). A lead byte's run reaches over the neighbouring
  // lead bytes without any; the lead byte itself may have one.
  int unstable[0x20];
  for (unsigned i = 0; i < 0x20; ++i) unstable[i] = i < 2 ? 64 : 64 - std::popcount(f.stableBMP[i]);
  for (unsigned i = 2; i < 0x20; ++i) {
    if (unstable[i] > 1) continue;
    unsigned first = i, last = i;
    while (first > 2 && unstable[first - 1] == 0) --first;
    while (last + 1 < 0x20 && unstable[last + 1] == 0) ++last;
    FlatNFCTables::TwoByteRun& run = f.twoByteRuns[i];
    run.first = static_cast<uint8_t>(0xC0 | first);
    run.last = static_cast<uint8_t>(0xC0 | last);
    if (unstable[i] == 1) {
      run.exceptionLead = static_cast<uint8_t>(0xC0 | i);
      run.exceptionContinuation = static_cast<uint8_t>(0x80 | std::countr_one(f.stableBMP[i]));
    }
  }
}

// ---- The process-wide tables ----------------------------------------------

std::once_flag canonicalNFCTablesOnce;
std::atomic<bool> canonicalNFCTablesReady{false};
CanonicalNFCTables canonicalNFCTables;
FlatNFCTables canonicalNFCLookup;

void loadCanonicalNFCTables() {
  Error err;
  try {
    err = loadCanonicalNFCTablesFrom(canonicalNFCEmbeddedData(), canonicalNFCTables);
    if (!err) buildFlatTables(canonicalNFCTables, canonicalNFCLookup);
  } catch (const std::bad_alloc&) {
    err = NewError("decode embedded Unicode NFC data: out of memory");
  }
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
  canonicalNFCTablesReady.store(true, std::memory_order_release);
}

// ---- Normalisation --------------------------------------------------------

// The first byte at or after i that is 0x80 or above, or n.
[[gnu::always_inline]] inline size_t skipASCII(const unsigned char* s, size_t i, size_t n) {
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, s + i, 8);
    if (uint64_t high = word & 0x8080808080808080u) return i + (std::countr_zero(high) >> 3);
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

typedef signed char ByteVector __attribute__((vector_size(16)));

// The index of the first byte of v that is not zero, or 16.
[[gnu::always_inline]] inline size_t firstNonZeroByte(const ByteVector& v) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t half[2];
    std::memcpy(half, &v, sizeof half);
    if (half[0] != 0) return std::countr_zero(half[0]) >> 3;
    if (half[1] != 0) return 8 + (std::countr_zero(half[1]) >> 3);
    return 16;
  } else {
    for (size_t i = 0; i < 16; ++i) {
      if (v[i] != 0) return i;
    }
    return 16;
  }
}

// The byte shuffles below use __builtin_shufflevector, which both clang and
// g++ (12 and later) build; its constant indices pick from v (0..15) and
// from a zero vector (16..31), and both compilers turn it into one byte
// shift of a vector register.

// Byte i of the result is byte i - 1 of v; byte 0 is zero.
[[gnu::always_inline]] inline ByteVector shiftUpOneByte(ByteVector v) {
  return __builtin_shufflevector(v, ByteVector{}, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
}

// Byte 0 of the result is byte 15 of v; every other byte is zero.
[[gnu::always_inline]] inline ByteVector lastByteAlone(ByteVector v) {
  return __builtin_shufflevector(v, ByteVector{}, 15, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16);
}

// The first position at or after pos, a code point start, where the text
// stops being ASCII mixed with the stable two-byte sequences of run, or
// where 16 bytes in a row are ASCII (skipASCII passes those faster); always
// a code point start. Tests 16 bytes at once where the machine has vector
// registers. The chunks do not depend on one another's outcome, so the
// processor can work on several at a time.
template <bool kWithException>
[[gnu::always_inline]] inline size_t skipTwoByteRun(const unsigned char* s, size_t pos, size_t n,
                                                    const FlatNFCTables::TwoByteRun& run) {
  const ByteVector zero = {};
  const ByteVector leadLow = zero + static_cast<signed char>(run.first);
  const ByteVector leadHigh = zero + static_cast<signed char>(run.last);
  const ByteVector exceptionLead = zero + static_cast<signed char>(run.exceptionLead);
  const ByteVector exceptionContinuation = zero + static_cast<signed char>(run.exceptionContinuation);
  const ByteVector continuationEnd = zero - 64;  // bytes 0x80..0xBF are below it
  // Byte 0 of these: the last byte of the chunk before was a lead byte, the
  // exception's lead byte.
  ByteVector carry = zero, exceptionCarry = zero;
  bool leadAtEnd = false;
  for (; pos + 16 <= n; pos += 16) {
    ByteVector v;
    std::memcpy(&v, s + pos, sizeof v);
    uint64_t raw[2];
    std::memcpy(raw, s + pos, sizeof raw);
    const ByteVector continuation = v < continuationEnd;
    const ByteVector lead = (v >= leadLow) & (v <= leadHigh);
    // Byte i of afterLead tells whether byte i - 1 is a lead byte.
    const ByteVector afterLead =
        shiftUpOneByte(lead) | carry;
    ByteVector bad = ~((v >= zero) | continuation | lead) | (continuation ^ afterLead);
    ByteVector atExceptionLead = zero;
    if constexpr (kWithException) {
      atExceptionLead = v == exceptionLead;
      const ByteVector afterExceptionLead =
          shiftUpOneByte(atExceptionLead) | exceptionCarry;
      bad |= afterExceptionLead & (v == exceptionContinuation);
    }
    uint64_t half[2];
    std::memcpy(half, &bad, sizeof half);
    if ((half[0] | half[1]) != 0 || ((raw[0] | raw[1]) & 0x8080808080808080u) == 0) {
      // Keep the bytes before the first bad one, less a lead byte whose
      // sequence they do not complete.
      const size_t good = firstNonZeroByte(bad);
      if (good == 16) return pos;  // all ASCII
      const bool cut = good == 0 ? carry[0] != 0 : lead[good - 1] != 0;
      return pos + good - cut;
    }
    carry = lastByteAlone(lead);
    if constexpr (kWithException) exceptionCarry = lastByteAlone(atExceptionLead);
    leadAtEnd = lead[15] != 0;
  }
  return pos - leadAtEnd;
}

// When the code point d at pos starts a run of inert marks in order of class
// that ends at a boundary (or at the end of the text), the end of the run;
// otherwise 0.
[[gnu::always_inline]] inline size_t pastOrderedMarks(const FlatNFCTables& f, const unsigned char* s, size_t n,
                                                      size_t pos, Decoded d) {
  uint8_t lastClass = 0;
  while (true) {
    const CharRecord& r = f.records[f.index(d.cp)];
    if (!(r.flags & kInertMark) || r.ccc < lastClass) return 0;
    lastClass = r.ccc;
    pos += d.size;
    if (pos == n || s[pos] < 0x80) return pos;
    d = decodeAt(s, n, pos);
    if (!d.valid) return f.replacementBoundary ? pos : 0;
    if (f.records[f.index(d.cp)].flags & kBoundaryBefore) return pos;
  }
}

// Fills out with the NFC form of text and returns true, or returns false and
// leaves out alone when text is already in NFC.
//
// Stable code points are passed over without being decoded further than
// their lookup. At any other code point the text is normalised from the
// boundary before it (that of the code point itself, or else that of the
// stable one just before it) to the next code point with a boundary before
// it. A stretch that normalises to its own bytes leaves the text as it is;
// only stretches that change are written, with the untouched text between
// them copied byte for byte.
bool normalizeInto(std::string_view text, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t pos = skipASCII(s, 0, n);
  if (pos == n) return false;
  if (!canonicalNFCTablesReady.load(std::memory_order_acquire)) {
    std::call_once(canonicalNFCTablesOnce, loadCanonicalNFCTables);
  }
  const FlatNFCTables& f = canonicalNFCLookup;
  const uint32_t stableLimit = f.stableLimit;
  RuneBuffer runes;
  ByteBuffer bytes;
  size_t floor = 0;    // end of the last stretch normalised: a boundary
  size_t pending = 0;  // text from here on is not yet in out
  bool changed = false;
  for (;;) {
    // Pass over ASCII and stable code points; ASCII takes part in no
    // decomposition and never merges into a code point before it.
    Decoded d{};
    bool boundaryBefore = false;
    while (pos < n) {
      const unsigned b0 = s[pos];
      if (b0 < 0x80) {
        pos = skipASCII(s, pos + 1, n);
        continue;
      }
      if (b0 < 0xE0) {
        if (b0 >= 0xC2 && pos + 1 < n) {
          const unsigned b1 = s[pos + 1] ^ 0x80u;
          if (b1 < 0x40 && (f.stableBMP[b0 & 0x1F] >> b1 & 1)) {
            pos += 2;
            // Within a script whose two-byte code points are all stable, such
            // as Cyrillic or Latin-1, go on 16 bytes at a time; not when a
            // three-byte code point follows at once (Vietnamese, say), where
            // the run would end before its first 16 bytes.
            if (const FlatNFCTables::TwoByteRun& run = f.twoByteRuns[b0 & 0x1F];
                run.last != 0 && (pos == n || s[pos] < 0xE0)) {
              pos = run.exceptionLead == 0xFF ? skipTwoByteRun<false>(s, pos, n, run)
                                              : skipTwoByteRun<true>(s, pos, n, run);
            }
            continue;
          }
        }
      } else if (b0 < 0xF0 && pos + 2 < n) {
        const unsigned b1 = s[pos + 1] ^ 0x80u, b2 = s[pos + 2] ^ 0x80u;
        const unsigned block = (b0 & 0x0F) << 6 | b1;  // the code point >> 6
        // Blocks below 0x20 would be overlong forms.
        if ((b1 | b2) < 0x40 && block >= 0x20) {
          if (f.stableBMP[block] >> b2 & 1) {
            pos += 3;
            continue;
          }
          // A virama, say, after a stable letter.
          if (pos > floor) {
            if (const size_t after = pastOrderedMarks(f, s, n, pos, {block << 6 | b2, 3, true}); after != 0) {
              pos = after;
              continue;
            }
          }
        }
      }
      d = decodeAt(s, n, pos);
      if (!d.valid) {
        boundaryBefore = f.replacementBoundary;
        break;
      }
      const uint16_t index = f.index(d.cp);
      if (index < stableLimit) {
        pos += d.size;
        continue;
      }
      boundaryBefore = (f.records[index].flags & kBoundaryBefore) != 0;
      break;
    }
    if (pos == n) break;

    // Marks in order after a stable code point need no work.
    if (!boundaryBefore && pos > floor && d.valid) {
      if (const size_t after = pastOrderedMarks(f, s, n, pos, d); after != 0) {
        floor = pos = after;
        continue;
      }
    }

    // The stretch around the code point at pos.
    size_t start = pos;
    if (!boundaryBefore && pos > floor) {
      // The code point before is stable: step back to its first byte.
      do --start;
      while ((s[start] & 0xC0) == 0x80);
    }
    size_t end = pos + d.size;
    while (end < n && s[end] >= 0x80) {
      const Decoded next = decodeAt(s, n, end);
      if (next.valid ? (f.records[f.index(next.cp)].flags & kBoundaryBefore) != 0 : f.replacementBoundary) break;
      end += next.size;
    }

    normalizeStretch(f, s, n, start, end, runes, bytes);
    if (bytes.size() != end - start || std::memcmp(bytes.data(), s + start, bytes.size()) != 0) {
      if (!changed) {
        out.clear();
        out.reserve(n + n / 16 + 16);
        changed = true;
      }
      out.append(text.data() + pending, start - pending);
      out.append(bytes.data(), bytes.size());
      pending = end;
    }
    floor = pos = end;
  }
  if (!changed) return false;
  out.append(text.data() + pending, n - pending);
  return true;
}

}  // namespace

Result<std::string> inflateCanonicalNFCData(std::string_view encoded) {
  Result<std::string> packed = decodeBase64(encoded);
  if (!packed) return std::unexpected(Errorf("decode embedded Unicode NFC data: {}", packed.error()));
  std::string raw;
  if (auto failure = gunzip(*packed, raw)) {
    switch (failure->stage) {
      case GunzipFailure::Open:
        return std::unexpected(Errorf("open embedded Unicode NFC data: {}", failure->cause));
      case GunzipFailure::Read:
        return std::unexpected(Errorf("read embedded Unicode NFC data: {}", failure->cause));
      case GunzipFailure::Close:
        return std::unexpected(Errorf("close embedded Unicode NFC data: {}", failure->cause));
    }
  }
  return raw;
}

Error loadCanonicalNFCTablesFrom(std::string_view encoded, CanonicalNFCTables& tables) {
  try {
    Result<std::string> raw = inflateCanonicalNFCData(encoded);
    if (!raw) return raw.error();
    return decodeTable(*raw, tables);
  } catch (const std::bad_alloc&) {
    return NewError("decode embedded Unicode NFC data: out of memory");
  }
}

bool canonicalNFCTablesLoaded() { return canonicalNFCTablesReady.load(std::memory_order_acquire); }

std::string canonicalNFCString(std::string_view text) {
  std::string out;
  if (!normalizeInto(text, out)) return std::string(text);
  return out;
}

std::string canonicalNFCString(std::string&& text) {
  std::string out;
  if (!normalizeInto(text, out)) return std::move(text);
  return out;
}

std::string canonicalNFCString(const char* text) { return canonicalNFCString(std::string_view(text)); }

}  // namespace vemo::core
