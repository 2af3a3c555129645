// Readers the .docx writer's tests check its files with, independent of the
// writer: the archive's entries through libarchive, the ZIP headers as
// written (method, flags, times, offsets), and a namespace-aware expat parse
// that says whether a part is well formed. For one test thread at a time.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <expat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::docx::testing {

struct ArchivedFile {
  std::string name;
  std::string data;
};

// The entries of a ZIP archive, in archive order, read by libarchive; error
// holds libarchive's text when reading failed.
struct ArchiveListing {
  std::vector<ArchivedFile> files;
  std::string error;
};

inline ArchiveListing ReadArchive(std::string_view bytes) {
  ArchiveListing out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    out.error = archive_error_string(a) ? archive_error_string(a) : "open failed";
    archive_read_free(a);
    return out;
  }
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    ArchivedFile f;
    f.name = archive_entry_pathname(e);
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) f.data.append(buf, static_cast<size_t>(n));
    if (n < 0) {
      out.error = archive_error_string(a) ? archive_error_string(a) : "read failed";
      break;
    }
    out.files.push_back(std::move(f));
  }
  if (rc != ARCHIVE_EOF && rc != ARCHIVE_OK && out.error.empty()) {
    out.error = archive_error_string(a) ? archive_error_string(a) : "header failed";
  }
  archive_read_free(a);
  return out;
}

inline uint32_t le(std::string_view b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// One central-directory record with the local header it points at.
struct ZipHeader {
  std::string name;
  uint16_t method = 0, flags = 0, time = 0, date = 0;
  uint16_t extraLength = 0, localMethod = 0, localFlags = 0, localTime = 0, localDate = 0;
  uint32_t crc = 0, compressed = 0, size = 0, localCrc = 0, localCompressed = 0, localSize = 0;
  uint32_t offset = 0;
};

// The central directory as written; ok is false when the end record or a
// header is not where the archive says. An archive without a comment is
// expected (the end record is the last 22 bytes).
struct ZipDirectory {
  bool ok = false;
  uint16_t entriesOnDisk = 0, entries = 0;
  std::vector<ZipHeader> headers;
};

inline ZipDirectory ReadCentralDirectory(std::string_view b) {
  ZipDirectory out;
  if (b.size() < 22) return out;
  size_t end = b.size() - 22;
  if (le(b, end, 4) != 0x06054b50 || le(b, end + 20, 2) != 0) return out;
  out.entriesOnDisk = static_cast<uint16_t>(le(b, end + 8, 2));
  out.entries = static_cast<uint16_t>(le(b, end + 10, 2));
  size_t size = le(b, end + 12, 4), at = le(b, end + 16, 4);
  if (at + size != end) return out;
  while (at < end) {
    if (at + 46 > end || le(b, at, 4) != 0x02014b50) return out;
    ZipHeader h;
    h.flags = static_cast<uint16_t>(le(b, at + 8, 2));
    h.method = static_cast<uint16_t>(le(b, at + 10, 2));
    h.time = static_cast<uint16_t>(le(b, at + 12, 2));
    h.date = static_cast<uint16_t>(le(b, at + 14, 2));
    h.crc = le(b, at + 16, 4);
    h.compressed = le(b, at + 20, 4);
    h.size = le(b, at + 24, 4);
    size_t nameLength = le(b, at + 28, 2), extra = le(b, at + 30, 2), comment = le(b, at + 32, 2);
    h.extraLength = static_cast<uint16_t>(extra);
    h.offset = le(b, at + 42, 4);
    h.name = std::string(b.substr(at + 46, nameLength));
    size_t l = h.offset;
    if (l + 30 > b.size() || le(b, l, 4) != 0x04034b50) return out;
    h.localFlags = static_cast<uint16_t>(le(b, l + 6, 2));
    h.localMethod = static_cast<uint16_t>(le(b, l + 8, 2));
    h.localTime = static_cast<uint16_t>(le(b, l + 10, 2));
    h.localDate = static_cast<uint16_t>(le(b, l + 12, 2));
    h.localCrc = le(b, l + 14, 4);
    h.localCompressed = le(b, l + 18, 4);
    h.localSize = le(b, l + 22, 4);
    out.headers.push_back(std::move(h));
    at += 46 + nameLength + extra + comment;
  }
  out.ok = true;
  return out;
}

// Parses xml with namespace processing; empty when it is well formed (every
// prefix declared), else expat's message with the line and column. root
// receives the root element's expanded name ("<namespace> <local>").
inline std::string XMLError(std::string_view xml, std::string* root = nullptr) {
  XML_Parser p = XML_ParserCreateNS("UTF-8", ' ');
  struct state {
    std::string root;
    bool seen = false;
  } st;
  XML_SetUserData(p, &st);
  XML_SetStartElementHandler(p, [](void* data, const XML_Char* name, const XML_Char**) {
    auto* s = static_cast<state*>(data);
    if (!s->seen) s->root = name;
    s->seen = true;
  });
  std::string err;
  if (XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_ERROR) {
    err = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
          std::to_string(XML_GetCurrentLineNumber(p)) + ", column " + std::to_string(XML_GetCurrentColumnNumber(p));
  }
  XML_ParserFree(p);
  if (root != nullptr) *root = st.root;
  return err;
}

}  // namespace vemo::docx::testing
