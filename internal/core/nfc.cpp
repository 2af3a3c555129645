#include "internal/core/nfc.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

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

// ---- The process-wide tables ----------------------------------------------

std::once_flag canonicalNFCTablesOnce;
std::atomic<bool> canonicalNFCTablesReady{false};
CanonicalNFCTables canonicalNFCTables;

// Code points that occur in any table: as a decomposed code point, with a
// non-zero class, or as the second of a composition pair. Any other code
// point passes every step unchanged, so its lookups can be skipped.
std::vector<uint64_t> canonicalNFCInvolved;

bool involved(char32_t c) { return c <= MaxRune && (canonicalNFCInvolved[c >> 6] >> (c & 63) & 1) != 0; }

void loadCanonicalNFCTables() {
  Error err;
  try {
    err = loadCanonicalNFCTablesFrom(canonicalNFCEmbeddedData(), canonicalNFCTables);
    if (!err) {
      canonicalNFCInvolved.assign((MaxRune >> 6) + 1, 0);
      auto mark = [](int32_t c) {
        if (c >= 0 && static_cast<char32_t>(c) <= MaxRune) canonicalNFCInvolved[c >> 6] |= uint64_t{1} << (c & 63);
      };
      for (const auto& [c, d] : canonicalNFCTables.canonicalNFCDecompositions) mark(c);
      for (const auto& [c, k] : canonicalNFCTables.canonicalNFCCombiningClass) mark(c);
      for (const auto& [pair, c] : canonicalNFCTables.canonicalNFCCompositions) mark(pair.second);
    }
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

constexpr char32_t kHangulBase = 0xAC00;
constexpr char32_t kHangulCount = 11172;
constexpr char32_t kLeadBase = 0x1100;
constexpr char32_t kVowelBase = 0x1161;
constexpr char32_t kTrailBase = 0x11A7;

struct Rune {
  char32_t cp;
  uint8_t ccc;
};

uint8_t combiningClass(char32_t c) {
  const auto& classes = canonicalNFCTables.canonicalNFCCombiningClass;
  auto it = classes.find(static_cast<int32_t>(c));
  return it == classes.end() ? 0 : it->second;
}

void appendCanonicalDecomposition(std::vector<Rune>& out, char32_t c) {
  if (c - kHangulBase < kHangulCount) {
    const char32_t s = c - kHangulBase;
    out.push_back({kLeadBase + s / 588, 0});
    out.push_back({kVowelBase + (s % 588) / 28, 0});
    if (s % 28 != 0) out.push_back({kTrailBase + s % 28, 0});
    return;
  }
  if (!involved(c)) {
    out.push_back({c, 0});
    return;
  }
  const auto& decompositions = canonicalNFCTables.canonicalNFCDecompositions;
  auto it = decompositions.find(static_cast<int32_t>(c));
  if (it == decompositions.end()) {
    out.push_back({c, combiningClass(c)});
    return;
  }
  for (int32_t d : it->second) {
    const char32_t dc = static_cast<char32_t>(d);
    out.push_back({dc, involved(dc) ? combiningClass(dc) : uint8_t{0}});
  }
}

// Sorts each run of non-starters by class, keeping the order of equal
// classes. A stable sort keeps long runs of marks from turning quadratic.
void canonicalReorder(std::vector<Rune>& runes) {
  const auto byClass = [](const Rune& a, const Rune& b) { return a.ccc < b.ccc; };
  size_t i = 0;
  const size_t n = runes.size();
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
        std::stable_sort(runes.begin() + i, runes.begin() + end, byClass);
      }
    }
    i = end;
  }
}

// The composite of starter s and x, or 0 when they do not combine.
char32_t canonicalHangulComposition(char32_t s, char32_t x) {
  if (s >= kLeadBase && s <= 0x1112 && x >= kVowelBase && x <= 0x1175) {
    return kHangulBase + ((s - kLeadBase) * 21 + (x - kVowelBase)) * 28;
  }
  if (s - kHangulBase < kHangulCount && (s - kHangulBase) % 28 == 0 && x >= 0x11A8 && x <= 0x11C2) {
    return s + (x - kTrailBase);
  }
  return 0;
}

char32_t compose(char32_t s, char32_t x) {
  if (char32_t h = canonicalHangulComposition(s, x)) return h;
  if (!involved(x)) return 0;
  const auto& compositions = canonicalNFCTables.canonicalNFCCompositions;
  auto it = compositions.find({static_cast<int32_t>(s), static_cast<int32_t>(x)});
  return it == compositions.end() ? 0 : static_cast<char32_t>(it->second);
}

// Composes in place; returns the number of code points kept.
size_t canonicalCompose(std::vector<Rune>& runes) {
  size_t out = 0;
  size_t starter = SIZE_MAX;
  uint8_t lastClass = 0;
  for (const Rune x : runes) {
    if (starter != SIZE_MAX && (lastClass == 0 || lastClass < x.ccc)) {
      if (char32_t c = compose(runes[starter].cp, x.cp)) {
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

std::string normalize(std::string_view text) {
  std::call_once(canonicalNFCTablesOnce, loadCanonicalNFCTables);
  std::vector<Rune> runes;
  runes.reserve(RuneCount(text));
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = text[i];
    if (b < 0x80) {
      runes.push_back({b, 0});
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(text, i);
    appendCanonicalDecomposition(runes, d.rune);
    i += d.size;
  }
  canonicalReorder(runes);
  const size_t n = canonicalCompose(runes);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (size_t j = 0; j < n; ++j) AppendRune(out, runes[j].cp);
  return out;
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
  if (IsASCII(text)) return std::string(text);
  return normalize(text);
}

std::string canonicalNFCString(std::string&& text) {
  if (IsASCII(text)) return std::move(text);
  return normalize(text);
}

std::string canonicalNFCString(const char* text) { return canonicalNFCString(std::string_view(text)); }

}  // namespace vemo::core
