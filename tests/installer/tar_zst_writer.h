// Test archives for the pinned-runtime extraction: a tar writer that can
// forge what a hostile archive holds (any type byte, sizes beyond the
// bounds in base-256 or PAX form, GNU long names, PAX records) and the
// Zstandard framing around it (libzstd, or a hand-made frame that declares
// any window), and incompressible filler bytes that make an archive large
// without making it compress away. Header-only; one writer per test.
#pragma once

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace vemo::testing {

class TarWriter {
 public:
  struct Entry {
    std::string name;
    char type = '0';
    std::string data;          // the contents written after the header
    std::string link;          // link name
    int64_t mode = 0644;
    // When set, the size field says this instead of data.size(); a size
    // that needs more than 11 octal digits is written base-256.
    bool forgeSize = false;
    uint64_t size = 0;
    bool negativeSize = false;  // base-256 -1
    std::map<std::string, std::string> pax;
    bool gnuLongName = false;  // the name in a GNU 'L' record
  };

  void Add(const Entry& e) {
    if (!e.pax.empty()) {
      std::string records;
      for (const auto& [k, v] : e.pax) records += paxRecord(k, v);
      Entry x;
      x.name = "PaxHeaders/" + e.name.substr(0, 60);
      x.type = 'x';
      x.data = records;
      header(x, x.data.size(), false);
      body(x.data);
    }
    if (e.gnuLongName) {
      Entry l;
      l.name = "././@LongLink";
      l.type = 'L';
      l.data = e.name + std::string(1, '\0');
      header(l, l.data.size(), false);
      body(l.data);
    }
    uint64_t size = e.forgeSize ? e.size : e.data.size();
    header(e, size, e.negativeSize);
    body(e.data);
  }
  void File(std::string name, std::string data, int64_t mode = 0644) {
    Entry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.mode = mode;
    Add(e);
  }
  void Dir(std::string name) {
    Entry e;
    e.name = std::move(name);
    e.type = '5';
    e.mode = 0755;
    Add(e);
  }
  void Link(std::string name, std::string target) {
    Entry e;
    e.name = std::move(name);
    e.type = '2';
    e.link = std::move(target);
    e.mode = 0777;
    Add(e);
  }
  // Two zero blocks end the archive.
  std::string Finish() const { return out_ + std::string(1024, '\0'); }
  // The bytes written so far, handed over and cleared: for archives too
  // large to hold, whose contents the caller streams after a forged-size
  // header.
  std::string Take() { return std::exchange(out_, {}); }

 private:
  static std::string paxRecord(const std::string& k, const std::string& v) {
    std::string rest = " " + k + "=" + v + "\n";
    size_t len = rest.size() + 1;
    while (std::to_string(len).size() + rest.size() != len) ++len;
    return std::to_string(len) + rest;
  }
  static void octal(char* field, size_t width, uint64_t v) {
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
  }
  void header(const Entry& e, uint64_t size, bool negative) {
    char b[512] = {};
    std::string name = e.name;
    if (e.gnuLongName || name.size() > 100) name = name.substr(0, 100);
    std::memcpy(b, name.data(), std::min<size_t>(name.size(), 100));
    octal(b + 100, 8, static_cast<uint64_t>(e.mode));
    octal(b + 108, 8, 0);
    octal(b + 116, 8, 0);
    if (negative) {
      std::memset(b + 124, 0xff, 12);
    } else if (size > 077777777777ULL) {
      b[124] = static_cast<char>(0x80);
      for (int i = 0; i < 8; ++i) b[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    } else {
      octal(b + 124, 12, size);
    }
    octal(b + 136, 12, 0);
    b[156] = e.type;
    std::memcpy(b + 157, e.link.data(), std::min<size_t>(e.link.size(), 100));
    std::memcpy(b + 257, "ustar\0" "00", 8);
    std::memset(b + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : b) sum += c;
    std::snprintf(b + 148, 8, "%06o", sum);
    b[155] = ' ';
    out_.append(b, 512);
  }
  void body(const std::string& data) {
    out_ += data;
    out_.append((512 - data.size() % 512) % 512, '\0');
  }
  std::string out_;
};

// data compressed as one zstd frame (level 3).
inline std::string ZstdCompress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// data as one zstd frame of raw blocks whose header declares a window of
// 2^windowLog bytes and no content size, as a hostile encoder might write.
inline std::string ZstdFrameWithWindow(std::string_view data, int windowLog) {
  std::string out("\x28\xb5\x2f\xfd", 4);
  out.push_back('\0');  // no checksum, no dictionary, no content size, not single-segment
  out.push_back(static_cast<char>((windowLog - 10) << 3));
  size_t pos = 0;
  do {
    size_t n = std::min<size_t>(data.size() - pos, 128 * 1024);
    const bool last = pos + n == data.size();
    uint32_t h = static_cast<uint32_t>(n << 3) | (last ? 1u : 0u);
    out.push_back(static_cast<char>(h & 0xff));
    out.push_back(static_cast<char>((h >> 8) & 0xff));
    out.push_back(static_cast<char>((h >> 16) & 0xff));
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  return out;
}

// Incompressible bytes, the same every run: a xorshift64 stream, eight
// bytes a step. Fill continues the stream across calls, so a large file can
// be made piece by piece.
class IncompressibleBytes {
 public:
  void Fill(char* out, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      std::memcpy(out + i, &x_, std::min<size_t>(8, n - i));
    }
  }
  std::string Take(size_t n) {
    std::string bytes(n, '\0');
    Fill(bytes.data(), n);
    return bytes;
  }

 private:
  uint64_t x_ = 88172645463325252ull;
};

}  // namespace vemo::testing
