#include "internal/sources/docx.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <expat.h>

#include "internal/core/strconv.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/sources/extract.h"

namespace vemo::sources {

namespace {

// ---------------------------------------------------------------------------
// ZIP reading, with the rules of Go's archive/zip: the central directory is
// read in order, only Store and Deflate can be opened, sizes and checksums
// are verified while reading. Written by hand over zlib because a general
// archive library reads more methods than these and orders entries by their
// position in the file.

constexpr std::string_view kOLEMagic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

constexpr uint32_t kDirEndSig = 0x06054b50;
constexpr uint32_t kDir64LocSig = 0x07064b50;
constexpr uint32_t kDir64EndSig = 0x06064b50;
constexpr uint32_t kDirHeaderSig = 0x02014b50;
constexpr uint32_t kFileHeaderSig = 0x04034b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr size_t kDirEndLen = 22;
constexpr size_t kDir64LocLen = 20;
constexpr size_t kDir64EndLen = 56;
constexpr size_t kDirHeaderLen = 46;
constexpr size_t kFileHeaderLen = 30;

uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16; }
uint64_t le64(std::string_view b, size_t at) { return le32(b, at) | static_cast<uint64_t>(le32(b, at + 4)) << 32; }

struct ZipEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  int64_t headerOffset = 0;  // of the local header, base offset included
};

// The end-of-central-directory record: searched backwards in the last 1 KiB,
// then the last 65 KiB; a record whose comment would run past the end ends
// the search.
std::optional<size_t> findDirectoryEnd(std::string_view z) {
  for (size_t blockLen : {size_t{1024}, size_t{65 * 1024}}) {
    size_t len = std::min(blockLen, z.size());
    if (len < kDirEndLen) return std::nullopt;
    std::string_view b = z.substr(z.size() - len);
    for (size_t i = len - kDirEndLen + 1; i-- > 0;) {
      if (le32(b, i) != kDirEndSig) continue;
      size_t commentLen = le16(b, i + kDirEndLen - 2);
      if (commentLen + kDirEndLen + i > len) return std::nullopt;
      return z.size() - len + i;
    }
    if (len == z.size()) return std::nullopt;
  }
  return std::nullopt;
}

struct DirectoryEnd {
  uint64_t records = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t endOffset = 0;  // where the (zip64) end record starts
};

std::optional<DirectoryEnd> readDirectoryEnd(std::string_view z) {
  auto at = findDirectoryEnd(z);
  if (!at) return std::nullopt;
  DirectoryEnd d;
  d.records = le16(z, *at + 10);
  d.size = le32(z, *at + 12);
  d.offset = le32(z, *at + 16);
  d.endOffset = *at;
  if (d.records == 0xffff || d.size == 0xffff || d.offset == 0xffffffff) {
    // A zip64 locator just before the record (one disk, directory on disk
    // 0) points at the zip64 end record, which must then be there.
    size_t loc = *at - kDir64LocLen;
    if (*at >= kDir64LocLen && le32(z, loc) == kDir64LocSig && le32(z, loc + 4) == 0 && le32(z, loc + 16) == 1) {
      uint64_t end64 = le64(z, loc + 8);
      if (end64 > z.size() || z.size() - end64 < kDir64EndLen || le32(z, end64) != kDir64EndSig) return std::nullopt;
      d.records = le64(z, end64 + 32);
      d.size = le64(z, end64 + 40);
      d.offset = le64(z, end64 + 48);
      d.endOffset = end64;
    }
  }
  return d;
}

// Reads the central-directory header at pos; false when there is no whole,
// well-formed one there (which ends the directory).
bool readDirectoryHeader(std::string_view z, size_t& pos, ZipEntry& e) {
  if (pos > z.size() || z.size() - pos < kDirHeaderLen || le32(z, pos) != kDirHeaderSig) return false;
  e.flags = le16(z, pos + 8);
  e.method = le16(z, pos + 10);
  e.crc32 = le32(z, pos + 16);
  e.compressedSize = le32(z, pos + 20);
  e.uncompressedSize = le32(z, pos + 24);
  size_t nameLen = le16(z, pos + 28);
  size_t extraLen = le16(z, pos + 30);
  size_t commentLen = le16(z, pos + 32);
  uint64_t offset = le32(z, pos + 42);
  size_t need = kDirHeaderLen + nameLen + extraLen + commentLen;
  if (z.size() - pos < need) return false;
  e.name.assign(z.substr(pos + kDirHeaderLen, nameLen));
  std::string_view extra = z.substr(pos + kDirHeaderLen + nameLen, extraLen);
  bool needU = e.uncompressedSize == 0xffffffff;
  bool needC = e.compressedSize == 0xffffffff;
  bool needOff = offset == 0xffffffff;
  while (extra.size() >= 4) {
    uint16_t tag = le16(extra, 0);
    size_t size = le16(extra, 2);
    extra.remove_prefix(4);
    if (size > extra.size()) break;
    std::string_view field = extra.substr(0, size);
    extra.remove_prefix(size);
    if (tag != 0x0001) continue;
    // The zip64 field holds 8-byte values for exactly the fields whose
    // 4-byte form is saturated, in this order.
    for (auto [need64, target] :
         {std::pair{needU, &e.uncompressedSize}, std::pair{needC, &e.compressedSize}, std::pair{needOff, &offset}}) {
      if (!need64) continue;
      if (field.size() < 8) return false;
      *target = le64(field, 0);
      field.remove_prefix(8);
    }
  }
  e.headerOffset = static_cast<int64_t>(offset);
  pos += need;
  return true;
}

// The central directory in order, or nullopt for anything that is not a
// readable ZIP archive.
std::optional<std::vector<ZipEntry>> readZip(std::string_view z) {
  auto d = readDirectoryEnd(z);
  if (!d) return std::nullopt;
  const int64_t size = static_cast<int64_t>(z.size());
  // Data may be prepended to an archive (a self-extracting stub): the
  // directory then sits further on than its recorded offset says.
  // Offsets come from the file: every sum is checked, as a forged one can
  // lie anywhere in the 64-bit range.
  int64_t base = static_cast<int64_t>(d->endOffset - d->size - d->offset);
  int64_t dirStart = 0;
  if (__builtin_add_overflow(base, static_cast<int64_t>(d->offset), &dirStart)) return std::nullopt;
  if (dirStart < 0 || dirStart >= size) return std::nullopt;
  if (base > 0 && d->offset < z.size() && z.size() - d->offset >= 4 && le32(z, d->offset) == kDirHeaderSig) {
    // Some writers record a wrong directory size; a directory that is found
    // where the record says wins.
    base = 0;
    dirStart = static_cast<int64_t>(d->offset);
  }
  if (d->records > z.size() / kFileHeaderLen) return std::nullopt;

  std::vector<ZipEntry> entries;
  size_t pos = static_cast<size_t>(dirStart);
  for (;;) {
    ZipEntry e;
    if (!readDirectoryHeader(z, pos, e)) break;
    // An offset that overflows with the base points nowhere in the file:
    // the entry reads as unreadable.
    if (__builtin_add_overflow(e.headerOffset, base, &e.headerOffset)) e.headerOffset = -1;
    entries.push_back(std::move(e));
  }
  // The record's count is kept modulo 2^16 by some writers.
  if (static_cast<uint16_t>(entries.size()) != static_cast<uint16_t>(d->records)) return std::nullopt;
  return entries;
}

enum class ReadOutcome { ok, tooLarge, unreadable };

// Decompresses e into out, at most limit + 1 bytes kept; verifies the size
// and the checksum when the whole entry was read.
ReadOutcome readEntry(std::string_view z, const ZipEntry& e, int64_t limit, std::string& out) {
  if (e.method != 0 && e.method != 8) return ReadOutcome::unreadable;
  if (e.headerOffset < 0 || static_cast<uint64_t>(e.headerOffset) > z.size() ||
      z.size() - static_cast<uint64_t>(e.headerOffset) < kFileHeaderLen) {
    return ReadOutcome::unreadable;
  }
  const size_t header = static_cast<size_t>(e.headerOffset);
  if (le32(z, header) != kFileHeaderSig) return ReadOutcome::unreadable;
  uint64_t body = header + kFileHeaderLen + le16(z, header + 26) + le16(z, header + 28);
  // Compressed bytes missing at the end of the file read as a short entry.
  std::string_view data = body <= z.size() ? z.substr(body) : std::string_view();
  bool truncated = data.size() < e.compressedSize;
  data = data.substr(0, static_cast<size_t>(std::min<uint64_t>(e.compressedSize, data.size())));

  const uint64_t keep = static_cast<uint64_t>(limit) + 1;
  // Room for what the entry can really hold (deflate expands at most about
  // 1032 times), so that a false size cannot make us reserve much.
  uint64_t plausible = e.method == 0 ? data.size() : data.size() * 1032 + 65536;
  out.reserve(static_cast<size_t>(std::min({e.uncompressedSize, keep, plausible})));
  uint64_t nread = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  ReadOutcome stop = ReadOutcome::ok;
  // Takes one decompressed piece; false when reading must stop (stop says why).
  auto deliver = [&](const char* p, size_t n) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
    nread += n;
    if (nread > e.uncompressedSize) {
      stop = ReadOutcome::unreadable;  // more data than the directory declares
      return false;
    }
    size_t room = out.size() < keep ? static_cast<size_t>(keep - out.size()) : 0;
    out.append(p, std::min(room, n));
    if (static_cast<int64_t>(out.size()) > limit) {
      stop = ReadOutcome::tooLarge;
      return false;
    }
    return true;
  };

  if (e.method == 0) {
    constexpr size_t kPiece = 1 << 16;
    for (size_t off = 0; off < data.size(); off += kPiece) {
      if (!deliver(data.data() + off, std::min(kPiece, data.size() - off))) return stop;
    }
    if (truncated) return ReadOutcome::unreadable;
  } else {
    z_stream s{};
    if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return ReadOutcome::unreadable;
    struct Ender {
      z_stream* s;
      ~Ender() { inflateEnd(s); }
    } ender{&s};
    std::vector<char> buf(1 << 16);
    size_t offered = 0;
    for (;;) {
      if (s.avail_in == 0 && offered < data.size()) {
        size_t n = std::min<size_t>(data.size() - offered, size_t{1} << 30);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offered));
        s.avail_in = static_cast<uInt>(n);
        offered += n;
      }
      s.next_out = reinterpret_cast<Bytef*>(buf.data());
      s.avail_out = static_cast<uInt>(buf.size());
      int rc = inflate(&s, Z_NO_FLUSH);
      size_t produced = buf.size() - s.avail_out;
      if (produced > 0 && !deliver(buf.data(), produced)) return stop;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK) return ReadOutcome::unreadable;  // corrupt, or cut short
    }
  }
  if (nread != e.uncompressedSize) return ReadOutcome::unreadable;
  uint32_t want = e.crc32;
  if (e.flags & 0x8) {
    // The data descriptor after the compressed bytes carries the checksum;
    // its signature is optional.
    uint64_t at = body + e.compressedSize;
    if (at > z.size() || z.size() - at < 12) return ReadOutcome::unreadable;
    size_t off = le32(z, at) == kDataDescriptorSig ? 4 : 0;
    if (z.size() - at < off + 4) return ReadOutcome::unreadable;
    want = le32(z, at + off);
  } else if (want == 0) {
    return ReadOutcome::ok;  // no checksum recorded
  }
  return crc == want ? ReadOutcome::ok : ReadOutcome::unreadable;
}

bool containsUTF16LE(std::string_view hay, std::string_view ascii) {
  std::string needle;
  for (char c : ascii) {
    needle.push_back(c);
    needle.push_back('\0');
  }
  return hay.find(needle) != std::string_view::npos;
}

// ---------------------------------------------------------------------------
// XML is read with expat, as one stream of tokens: memory stays bounded by
// the nesting depth, however many elements a (decompressed) part holds.
// expat is strict where a conforming reader must be (undefined entities,
// characters XML forbids, mismatched tags, malformed references are
// errors). It would expand entities declared in a DTD, so any DOCTYPE stops
// the parse before its declarations are read: nothing is ever defined,
// expanded or loaded from outside the document.

// The local part of a qualified name: after the first colon, when both
// sides are non-empty.
std::string_view localName(std::string_view qname) {
  size_t colon = qname.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == qname.size()) return qname;
  return qname.substr(colon + 1);
}

// ---------------------------------------------------------------------------
// The paragraph walk.

struct DocxState {
  std::string out;
  int64_t paragraphStart = -1;
  int headingDepth = 0;
  bool listItem = false;
  bool inNumbering = false;
  bool numberingRemoved = false;
  bool inTextRun = false;
  int depth = 0;
  int runDepth = 0;
};

bool blankFrom(const std::string& s, size_t from) { return core::TrimSpace(std::string_view(s).substr(from)).empty(); }

void insertMarker(std::string& out, size_t at, std::string_view marker) {
  std::string m;
  if (at >= 1 && out[at - 1] != '\n') m.push_back('\n');
  m.append(marker);
  out.insert(at, m);
}

void markDocxHeading(std::string& out, size_t start, int depth) {
  if (blankFrom(out, start)) return;
  if (core::RuneCount(std::string_view(out).substr(start)) > docxHeadingTextLimit) return;
  depth = std::clamp(depth, 1, docxMaxHeadingDepth);
  insertMarker(out, start, std::string(static_cast<size_t>(depth), '#') + " ");
}

void markDocxListItem(std::string& out, size_t start) {
  if (blankFrom(out, start)) return;
  insertMarker(out, start, "- ");
}

// The value of the element's first attribute whose local name is "val";
// attrs alternate names and values and end with a null.
std::string_view docxAttr(const XML_Char** attrs) {
  for (; attrs[0] != nullptr; attrs += 2) {
    if (localName(attrs[0]) == "val") return attrs[1];
  }
  return {};
}

void startElement(DocxState& st, std::string_view name, std::string_view val) {
  int level = st.depth + 1;
  if (name == "p") {
    st.paragraphStart = static_cast<int64_t>(st.out.size());
    st.headingDepth = 0;
    st.listItem = st.inNumbering = st.numberingRemoved = false;
  } else if (name == "r") {
    if (st.runDepth == 0) st.runDepth = level;
  } else if (name == "t") {
    st.inTextRun = true;
  } else if (name == "br" || name == "cr") {
    st.out.push_back('\n');
  } else if (name == "tab" || name == "ptab") {
    if (st.runDepth > 0 && level == st.runDepth + 1) st.out.push_back('\t');
  } else if (name == "noBreakHyphen") {
    st.out.push_back('-');
  } else if (name == "numPr") {
    st.inNumbering = true;
    st.numberingRemoved = false;
  } else if (name == "numId") {
    if (st.inNumbering && core::TrimSpace(val) == "0") st.numberingRemoved = true;
  } else if (name == "pStyle") {
    if (st.headingDepth == 0) st.headingDepth = docxHeadingDepthFromStyle(val);
  } else if (name == "outlineLvl") {
    if (st.headingDepth == 0) st.headingDepth = docxHeadingDepthFromOutline(val);
  }
  st.depth = level;
}

void endElement(DocxState& st, std::string_view name) {
  int level = st.depth;
  if (name == "p") {
    bool inBounds = st.paragraphStart >= 0 && static_cast<size_t>(st.paragraphStart) <= st.out.size();
    if (st.headingDepth > 0 && inBounds) {
      markDocxHeading(st.out, static_cast<size_t>(st.paragraphStart), st.headingDepth);
    } else if (st.listItem && inBounds) {
      markDocxListItem(st.out, static_cast<size_t>(st.paragraphStart));
    }
    st.out.push_back('\n');
    st.paragraphStart = -1;
    st.headingDepth = 0;
    st.listItem = st.inNumbering = st.numberingRemoved = false;
  } else if (name == "r") {
    if (st.runDepth == level) st.runDepth = 0;
  } else if (name == "t") {
    st.inTextRun = false;
  } else if (name == "numPr") {
    if (!st.numberingRemoved) st.listItem = true;
    st.inNumbering = false;
  }
  st.depth = level - 1;
}

struct ParseState {
  XML_Parser parser = nullptr;
  DocxState doc;
  bool refused = false;  // a DOCTYPE, or an XML version or encoding we do not read
  bool sawElement = false;
};

void stop(ParseState& ps) {
  ps.refused = true;
  XML_StopParser(ps.parser, XML_FALSE);
}

// The handlers run inside expat: nothing may be thrown through it, so a
// failed allocation stops the parse instead.
void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& ps = *static_cast<ParseState*>(data);
  ps.sawElement = true;
  try {
    startElement(ps.doc, localName(name), docxAttr(attrs));
  } catch (const std::exception&) {
    stop(ps);
  }
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
  auto& ps = *static_cast<ParseState*>(data);
  try {
    endElement(ps.doc, localName(name));
  } catch (const std::exception&) {
    stop(ps);
  }
}

void XMLCALL onText(void* data, const XML_Char* text, int len) {
  auto& ps = *static_cast<ParseState*>(data);
  if (!ps.doc.inTextRun) return;
  try {
    ps.doc.out.append(text, static_cast<size_t>(len));
  } catch (const std::exception&) {
    stop(ps);
  }
}

// Only XML 1.0 in UTF-8 is read; the parser is told UTF-8 in any case, so a
// declared encoding is checked here.
void XMLCALL onDeclaration(void* data, const XML_Char* version, const XML_Char* encoding, int) {
  auto& ps = *static_cast<ParseState*>(data);
  if (version != nullptr && std::string_view(version) != "1.0") stop(ps);
  if (encoding != nullptr && !core::EqualFold(encoding, "utf-8")) stop(ps);
}

void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stop(*static_cast<ParseState*>(data));
}

void XMLCALL onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*) {
  stop(*static_cast<ParseState*>(data));
}

}  // namespace

int docxHeadingDepthFromStyle(std::string_view styleID) {
  if (styleID.size() < 7 || !core::EqualFold(styleID.substr(0, 7), "heading")) return 0;
  std::string_view rest = styleID.substr(7);
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '_' || rest[0] == '-')) rest.remove_prefix(1);
  if (!rest.empty() && rest[0] >= '1' && rest[0] <= '9') return std::min(rest[0] - '0', docxMaxHeadingDepth);
  return docxDefaultHeadingDepth;
}

int docxHeadingDepthFromOutline(std::string_view value) {
  auto level = core::Atoi(core::TrimSpace(value));
  if (!level || *level < 0 || *level > 8) return 0;
  return std::min(static_cast<int>(*level) + 1, docxMaxHeadingDepth);
}

core::Result<std::string> docxText(std::string_view document) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       &XML_ParserFree);
  if (!parser) return std::unexpected(errUnreadableDocx);
  ParseState ps;
  ps.parser = parser.get();
  XML_SetUserData(ps.parser, &ps);
  XML_SetElementHandler(ps.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(ps.parser, onText);
  XML_SetXmlDeclHandler(ps.parser, onDeclaration);
  XML_SetStartDoctypeDeclHandler(ps.parser, onDoctype);
  XML_SetEntityDeclHandler(ps.parser, onEntityDeclaration);
  XML_SetParamEntityParsing(ps.parser, XML_PARAM_ENTITY_PARSING_NEVER);

  constexpr size_t kChunk = size_t{1} << 20;
  size_t off = 0;
  do {
    size_t n = std::min(kChunk, document.size() - off);
    bool last = off + n == document.size();
    if (XML_Parse(ps.parser, document.data() + off, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      // A part with nothing but a prolog (or nothing at all) holds no text;
      // it is not malformed. (expat reports an unclosed element alike.)
      if (!ps.refused && !ps.sawElement && last && XML_GetErrorCode(ps.parser) == XML_ERROR_NO_ELEMENTS) {
        return std::string();
      }
      return std::unexpected(errUnreadableDocx);
    }
    off += n;
  } while (off < document.size());
  return std::move(ps.doc.out);
}

core::Result<std::string> extractDocx(std::string_view content, int64_t limit) {
  if (content.starts_with(kOLEMagic)) {
    if (containsUTF16LE(content, "EncryptionInfo") || containsUTF16LE(content, "EncryptedPackage")) {
      return std::unexpected(errEncryptedDocx);
    }
    return std::unexpected(errUnreadableDocx);
  }
  auto entries = readZip(content);
  if (!entries) return std::unexpected(errUnreadableDocx);
  auto it =
      std::find_if(entries->begin(), entries->end(), [](const ZipEntry& e) { return e.name == "word/document.xml"; });
  if (it == entries->end()) return std::unexpected(errUnreadableDocx);
  if (it->flags & 0x1) return std::unexpected(errEncryptedDocx);
  std::string xml;
  try {
    switch (readEntry(content, *it, limit, xml)) {
      case ReadOutcome::tooLarge:
        return std::unexpected(importByteLimitError(limit));
      case ReadOutcome::unreadable:
        return std::unexpected(errUnreadableDocx);
      case ReadOutcome::ok:
        break;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(errUnreadableDocx);
  }
  return docxText(xml);
}

}  // namespace vemo::sources
