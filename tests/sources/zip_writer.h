// A small ZIP writer for test fixtures, benchmarks and fuzz seeds: Store or
// Deflate (zlib), optional data descriptors, and knobs to write archives
// that lie (wrong sizes, checksums, methods, flags). Not thread-safe; one
// writer builds one archive.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo::testing {

struct ZipItem {
  ZipItem(std::string n, std::string d, uint16_t m = 8, uint16_t f = 0, std::optional<uint32_t> c = std::nullopt,
          std::optional<uint32_t> u = std::nullopt)
      : name(std::move(n)), data(std::move(d)), method(m), flags(f), crc(c), uncompressedSize(u) {}
  std::string name;
  std::string data;                          // uncompressed
  uint16_t method = 8;                       // 0 Store, 8 Deflate; others are written stored
  uint16_t flags = 0;                        // bit 0 encrypted, bit 3 data descriptor
  std::optional<uint32_t> crc;               // overrides the true checksum
  std::optional<uint32_t> uncompressedSize;  // overrides the true size
};

inline void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline std::string rawDeflate(std::string_view data, int level = 6) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The archive bytes; prefix is written before the first entry (as a
// self-extracting stub would be) and counted in every offset.
inline std::string WriteZip(const std::vector<ZipItem>& items, std::string_view prefix = {}) {
  std::string out(prefix);
  std::string dir;
  for (const ZipItem& it : items) {
    uint32_t crc = it.crc.value_or(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), static_cast<uInt>(it.data.size()))));
    std::string body = it.method == 8 ? rawDeflate(it.data) : it.data;
    uint32_t usize = it.uncompressedSize.value_or(static_cast<uint32_t>(it.data.size()));
    bool desc = (it.flags & 0x8) != 0;
    uint64_t offset = out.size();
    putLE(out, 0x04034b50, 4);
    putLE(out, 20, 2);
    putLE(out, it.flags, 2);
    putLE(out, it.method, 2);
    putLE(out, 0, 4);  // DOS time and date
    putLE(out, desc ? 0 : crc, 4);
    putLE(out, desc ? 0 : body.size(), 4);
    putLE(out, desc ? 0 : usize, 4);
    putLE(out, it.name.size(), 2);
    putLE(out, 0, 2);
    out += it.name;
    out += body;
    if (desc) {
      putLE(out, 0x08074b50, 4);
      putLE(out, crc, 4);
      putLE(out, body.size(), 4);
      putLE(out, usize, 4);
    }
    putLE(dir, 0x02014b50, 4);
    putLE(dir, 20, 2);
    putLE(dir, 20, 2);
    putLE(dir, it.flags, 2);
    putLE(dir, it.method, 2);
    putLE(dir, 0, 4);
    putLE(dir, crc, 4);
    putLE(dir, body.size(), 4);
    putLE(dir, usize, 4);
    putLE(dir, it.name.size(), 2);
    putLE(dir, 0, 2);  // extra
    putLE(dir, 0, 2);  // comment
    putLE(dir, 0, 2);  // disk
    putLE(dir, 0, 2);  // internal attributes
    putLE(dir, 0, 4);  // external attributes
    putLE(dir, offset - prefix.size(), 4);
    dir += it.name;
  }
  uint64_t dirOffset = out.size() - prefix.size();
  out += dir;
  putLE(out, 0x06054b50, 4);
  putLE(out, 0, 2);
  putLE(out, 0, 2);
  putLE(out, items.size(), 2);
  putLE(out, items.size(), 2);
  putLE(out, dir.size(), 4);
  putLE(out, dirOffset, 4);
  putLE(out, 0, 2);
  return out;
}

// A WordprocessingML main document around body (paragraph XML).
inline std::string DocumentXML(std::string_view body) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
             "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>") +
         std::string(body) + "</w:body></w:document>";
}

// A minimal .docx package whose main part is document.
inline std::string MakeDocx(std::string_view document) {
  return WriteZip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", std::string(document)}});
}

}  // namespace vemo::testing
