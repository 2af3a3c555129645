#include "internal/demo/qdrant_storage.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/demo/qdrant_model.h"
#include "internal/demo/standin.h"
#include "internal/httpclient/httpclient.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/memory.h"
#include "internal/platform/walk.h"

namespace vemo::demo {
namespace {

constexpr std::string_view kSnapshotSuffix = ".snapshot";
constexpr std::string_view kGenPrefix = "gen-";
constexpr std::string_view kJournalPrefix = "journal-";
constexpr std::string_view kLoadsPrefix = "loads-";
// Where collection files that could not be read are kept; never removed.
constexpr std::string_view kSetAside = "set-aside";

httpclient::Client localClient() {
  httpclient::Options o;
  o.Proxy = httpclient::ProxyMode::None;
  o.Timeout = std::chrono::seconds(120);
  return httpclient::Client(o);
}

// The number after prefix in name ("gen-12": 12); nullopt for any other
// name.
std::optional<int64_t> numbered(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 18) return std::nullopt;
  int64_t n = 0;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Sends one request to q and fails on a transport error only: a logged
// request that failed when it was made fails again the same way. It
// carries q's load key, so that it is made while other clients wait.
core::Error sendAgain(const httpclient::Client& client, const demo::QdrantStandIn& q, const std::string& target,
                      const std::string& method, const std::string& body, const std::string& apiKey,
                      int* status = nullptr) {
  httpclient::Request req;
  req.Method = method;
  req.URL = q.URL() + target;
  if (!body.empty()) {
    req.Headers.Set("Content-Type", "application/json");
    req.Body = body;
  }
  if (!apiKey.empty()) req.Headers.Set("api-key", apiKey);
  if (!q.LoadKey().empty()) req.Headers.Set(demo::QdrantStandIn::kLoadKeyHeader, q.LoadKey());
  auto resp = client.Do(core::Context::Background(), req);
  if (!resp) return resp.error();
  if (status) *status = resp->StatusCode;
  return {};
}

// Replaces (or creates) collection name in q from the snapshot archive at
// file.
core::Error recoverFrom(const httpclient::Client& client, const demo::QdrantStandIn& q, const std::string& name,
                        const std::string& file, const std::string& apiKey) {
  core::json::Value body = core::json::Value::NewRecord();
  body.Set("location", "file://" + file);
  int status = 0;
  if (core::Error err = sendAgain(client, q, "/collections/" + name + "/snapshots/recover", "PUT",
                                  demo::EncodeJSON(body), apiKey, &status))
    return core::Errorf("load collection {}: {}", name, err);
  if (status >= 300) return core::Errorf("load collection {}: status {}", name, status);
  return {};
}

}  // namespace

namespace {

constexpr std::string_view kRecordMagic = "#vq ";

// One record of the log: the magic, the change's length and check, the
// change, and a line feed.
std::string framedRecord(std::string_view change) {
  const uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(change.data()), static_cast<uInt>(change.size()));
  return fmt::format("{}{} {:08x}\n", kRecordMagic, change.size(), static_cast<uint32_t>(crc)) + std::string(change) +
         "\n";
}

// A record read at some offset of the log.
struct readRecord {
  enum Kind { whole, cutOff, damaged } kind = damaged;
  size_t end = 0;           // whole: the offset after its line feed
  std::string_view change;  // whole: its change
};

// The framed record at log[pos...]: whole when its header parses and its
// check matches; cutOff when the log ends inside it (a write the process
// never finished, so never answered); otherwise damaged.
readRecord readFramed(std::string_view log, size_t pos) {
  readRecord r;
  std::string_view rest = log.substr(pos);
  const size_t eol = rest.find('\n');
  if (eol == std::string_view::npos) {
    // A header cut off: the log ends before its line feed.
    const bool prefix = rest.size() <= kRecordMagic.size() ? kRecordMagic.starts_with(rest) : rest.starts_with(kRecordMagic);
    r.kind = prefix && rest.size() < 48 ? readRecord::cutOff : readRecord::damaged;
    return r;
  }
  if (!rest.starts_with(kRecordMagic)) return r;
  const auto fields = core::Fields(rest.substr(kRecordMagic.size(), eol - kRecordMagic.size()));
  if (fields.size() != 2 || fields[0].empty() || fields[0].size() > 12 || fields[1].size() != 8) return r;
  uint64_t size = 0;
  for (char c : fields[0]) {
    if (c < '0' || c > '9') return r;
    size = size * 10 + static_cast<uint64_t>(c - '0');
  }
  uint32_t want = 0;
  for (char c : fields[1]) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return r;
    want = (want << 4) | static_cast<uint32_t>(v);
  }
  const size_t body = eol + 1;
  auto checks = [&](std::string_view change) {
    const uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(change.data()), static_cast<uInt>(change.size()));
    return static_cast<uint32_t>(crc) == want;
  };
  if (size + 1 > rest.size() - body) {
    // The log ends before the length the record claims (bounded by what
    // the log holds, nothing is read for it): a write cut off, unless the
    // rest is a whole change under a garbled length (it ends in a line feed
    // and its check matches), which was answered and is damage.
    const std::string_view tail = rest.substr(body);
    const bool whole = !tail.empty() && tail.back() == '\n' && checks(tail.substr(0, tail.size() - 1));
    if (!whole) r.kind = readRecord::cutOff;
    return r;
  }
  if (rest[body + size] != '\n') return r;
  const std::string_view change = rest.substr(body, size);
  if (!checks(change)) return r;
  r.kind = readRecord::whole;
  r.end = pos + body + size + 1;
  r.change = change;
  return r;
}

// A record of an earlier version at log[pos...] ("R <method> <target>
// <size>\n<body>\n" or "L <collection> <file>\n"), as the change a framed
// record holds; nullopt when none parses there.
std::optional<std::pair<std::string, size_t>> readUnframed(std::string_view log, size_t pos) {
  const size_t eol = log.find('\n', pos);
  if (eol == std::string_view::npos) return std::nullopt;
  const std::string_view head = log.substr(pos, eol - pos);
  const auto fields = core::Fields(head);
  if (fields.size() == 4 && fields[0] == "R") {
    uint64_t size = 0;
    bool digits = !fields[3].empty() && fields[3].size() <= 12;
    for (char c : fields[3]) {
      digits = digits && c >= '0' && c <= '9';
      size = size * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!digits || size > log.size() - eol - 1 || log.size() - eol - 1 - size < 1 || log[eol + 1 + size] != '\n')
      return std::nullopt;
    return std::pair{fmt::format("R {} {}\n", fields[1], fields[2]) + std::string(log.substr(eol + 1, size)),
                     eol + 1 + size + 1};
  }
  if (fields.size() == 3 && fields[0] == "L") return std::pair{std::string(head), eol + 1};
  return std::nullopt;
}

// The first line of a damaged record's change, when it reads as text: what
// the person can still learn of what was lost.
std::string damagedSummary(std::string_view log, size_t pos, size_t end) {
  std::string_view rec = log.substr(pos, end - pos);
  const size_t eol = rec.find('\n');
  if (eol == std::string_view::npos) return "";
  std::string_view first = rec.substr(eol + 1);
  first = first.substr(0, std::min(first.find('\n'), size_t{160}));
  for (char c : first) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return "";
  }
  return std::string(first);
}

}  // namespace

namespace {

// A checkpoint's collection file, "<collection>.points": a head line
//   "#vqc 1 <vector size> <distance> <next operation> <points> <crc32>\n"
// (CRC-32C of the text between "#vqc " and the last space), then one record
// per point: "#vqp", the body's length and its CRC-32C (little-endian
// 32-bit numbers), and the body: the id's kind (0 integer, 1 UUID), the id's
// two 64-bit halves, the version, the number of floats, the stored vector as
// little-endian 32-bit floats, and the payload's JSON text. It is read
// front to back once and its vectors copied as they are: no JSON is parsed
// but the payloads'.
constexpr std::string_view kPointsSuffix = ".points";
constexpr std::string_view kKeptHead = "#vqc ";
constexpr std::string_view kKeptRecord = "#vqp";
constexpr int kKeptVersion = 1;
constexpr size_t kKeptFixedBody = 1 + 8 + 8 + 8 + 4;
static_assert(std::endian::native == std::endian::little, "checkpoint files are read and written as they are in memory");

// CRC-32C (Castagnoli) of bytes: the processor's instruction where there is
// one (several GB/s; zlib's CRC-32 checked a 10,000-point checkpoint at a
// few hundred MB/s), otherwise a table, which gives the same value.
uint32_t crc32cTable(uint32_t crc, std::string_view bytes) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32cInstruction(uint32_t crc, std::string_view bytes) {
  uint64_t c = crc;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    c = __builtin_ia32_crc32di(c, word);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; i < bytes.size(); ++i) c32 = __builtin_ia32_crc32qi(c32, static_cast<unsigned char>(bytes[i]));
  return c32;
}
#endif

uint32_t crcOf(std::string_view bytes) {
#if defined(__x86_64__)
  static const bool instruction = __builtin_cpu_supports("sse4.2");
  if (instruction) return ~crc32cInstruction(~0u, bytes);
#endif
  return ~crc32cTable(~0u, bytes);
}

template <class T>
void putRaw(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
T getRaw(std::string_view in, size_t at) {
  T v;
  std::memcpy(&v, in.data() + at, sizeof v);
  return v;
}

// Writes collection name, as read gives it, to a new file at path (not
// flushed: the checkpoint flushes its files at once).
core::Error writeKeptFile(const std::string& path, const std::string& name,
                          const demo::QdrantStandIn::KeptReader& read) {
  auto file = platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!file) return file.error();
  std::string buf;
  std::string body;
  auto head = [&](const demo::QdrantStandIn::KeptCollection& c, uint64_t points) -> core::Error {
    const std::string fields = fmt::format("{} {} {} {} {}", kKeptVersion, c.Size, c.Distance, c.NextOp, points);
    buf += fmt::format("{}{} {:08x}\n", kKeptHead, fields, crcOf(fields));
    return {};
  };
  auto point = [&](const demo::QdrantStandIn::KeptPoint& p, std::span<const float> vector) -> core::Error {
    body.clear();
    putRaw<uint8_t>(body, p.IsUUID ? 1 : 0);
    putRaw<uint64_t>(body, p.Num);
    putRaw<uint64_t>(body, p.Lo);
    putRaw<uint64_t>(body, p.Version);
    putRaw<uint32_t>(body, static_cast<uint32_t>(vector.size()));
    body.append(reinterpret_cast<const char*>(vector.data()), vector.size() * sizeof(float));
    body += p.Payload;
    buf += kKeptRecord;
    putRaw<uint32_t>(buf, static_cast<uint32_t>(body.size()));
    putRaw<uint32_t>(buf, crcOf(body));
    buf += body;
    if (buf.size() < (size_t{1} << 20)) return {};
    core::Error err = file->Write(buf);
    buf.clear();
    return err;
  };
  core::Error err = read(name, head, point);
  if (!err) err = file->Write(buf);
  if (core::Error closed = file->Close(); closed && !err) err = closed;
  return err;
}

// A collection read from its checkpoint file, with what was damaged.
struct keptFileRead {
  demo::QdrantStandIn::KeptCollection c;
  uint64_t expected = 0;  // the points the head names (a damaged head: the points read)
  int64_t damagedBytes = 0;
  size_t firstDamage = 0;
  // Points whose record the file holds more than once (a block written
  // twice): the earlier records were dropped.
  std::vector<demo::qdrant::PointID> duplicates;
  uint64_t droppedCopies = 0;
  // The head could not be used (damaged, cut short, or of a version this
  // build does not know): what it was, and how the collection's config was
  // told from the point records instead.
  bool headDamaged = false;
  uint64_t headVersion = 0;  // a head sound but of another version: that version
  bool headCutShort = false;
  // Whole point records dropped because their vectors' size is not the one
  // most records have.
  uint64_t otherSizeRecords = 0;
  // Nothing could be read: no collection is loaded from the file, and why.
  bool unreadable = false;
  std::string unreadableWhy;
};

constexpr size_t kKeptFrame = kKeptRecord.size() + 8;
constexpr uint64_t kKeptMaxSize = uint64_t{1} << 20;

// The number of floats of the point record that rec begins with when it is
// whole and sound by its own check, whatever size the collection has
// (nullopt: rec does not begin with a sound record; rec may end anywhere
// after the record).
std::optional<uint32_t> keptRecordFloats(std::string_view rec) {
  if (rec.size() < kKeptFrame || !rec.starts_with(kKeptRecord)) return std::nullopt;
  const uint32_t length = getRaw<uint32_t>(rec, 4);
  const uint32_t check = getRaw<uint32_t>(rec, 8);
  if (length > rec.size() - kKeptFrame) return std::nullopt;
  const std::string_view body = rec.substr(kKeptFrame, length);
  if (body.size() < kKeptFixedBody || crcOf(body) != check) return std::nullopt;
  const uint8_t kind = getRaw<uint8_t>(body, 0);
  const uint32_t floats = getRaw<uint32_t>(body, 25);
  if (kind > 1 || floats == 0 || floats > kKeptMaxSize ||
      body.size() - kKeptFixedBody < uint64_t{floats} * sizeof(float))
    return std::nullopt;
  return floats;
}

// The length of the point record that rec begins with when it is whole and
// sound (its check matches and its vector has size numbers), or 0 (rec may
// end anywhere after the record).
size_t soundKeptRecord(std::string_view rec, uint64_t size) {
  const std::optional<uint32_t> floats = keptRecordFloats(rec);
  if (!floats || *floats != size) return 0;
  return kKeptFrame + getRaw<uint32_t>(rec, 4);
}

// Adds the point of a record soundKeptRecord passed to c: the point, and
// its vector at the end of c's block.
void takeKeptRecord(std::string_view rec, demo::QdrantStandIn::KeptCollection& c) {
  const std::string_view body = rec.substr(kKeptFrame, getRaw<uint32_t>(rec, 4));
  demo::QdrantStandIn::KeptPoint& p = c.Points.emplace_back();
  p.IsUUID = getRaw<uint8_t>(body, 0) == 1;
  p.Num = getRaw<uint64_t>(body, 1);
  p.Lo = getRaw<uint64_t>(body, 9);
  p.Version = getRaw<uint64_t>(body, 17);
  const size_t floats = c.Size;
  const size_t at = c.Vectors.size();
  c.Vectors.resize(at + floats);
  std::memcpy(c.Vectors.data() + at, body.data() + kKeptFixedBody, floats * sizeof(float));
  p.Payload = std::string(body.substr(kKeptFixedBody + floats * sizeof(float)));
}

// The id of a point read from a checkpoint, as the stand-in keys it.
demo::qdrant::PointID keptPointID(const demo::QdrantStandIn::KeptPoint& p) {
  return {p.IsUUID, p.Num, p.IsUUID ? p.Lo : 0};
}

// A checkpoint is written in id order, one record per point; a point met
// again (a block of the file written twice) keeps its later record, as a
// later write of the point would win, and the earlier copies are dropped
// and counted as damage. Points and their vectors keep their order.
void dropEarlierCopies(keptFileRead& read) {
  auto& points = read.c.Points;
  bool ordered = true;
  for (size_t i = 1; i < points.size() && ordered; ++i) ordered = keptPointID(points[i - 1]) < keptPointID(points[i]);
  if (ordered) return;
  std::map<demo::qdrant::PointID, size_t> last;
  for (size_t i = 0; i < points.size(); ++i) last[keptPointID(points[i])] = i;
  const size_t size = static_cast<size_t>(read.c.Size);
  size_t kept = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const demo::qdrant::PointID id = keptPointID(points[i]);
    if (last[id] != i) {
      ++read.droppedCopies;
      if (read.duplicates.empty() || read.duplicates.back() != id) read.duplicates.push_back(id);
      continue;
    }
    if (kept != i) {
      points[kept] = std::move(points[i]);
      std::memmove(read.c.Vectors.data() + kept * size, read.c.Vectors.data() + i * size, size * sizeof(float));
    }
    ++kept;
  }
  points.resize(kept);
  read.c.Vectors.resize(kept * size);
  std::sort(read.duplicates.begin(), read.duplicates.end());
  read.duplicates.erase(std::unique(read.duplicates.begin(), read.duplicates.end()), read.duplicates.end());
}

// A file read front to back through a window of a few MB: each byte is
// copied once into memory the cache still holds, checked there and copied
// to where it stays (reading a 45 MB checkpoint whole first cost more than
// checking and loading it).
class keptFileWindow {
 public:
  // The window's memory is taken once: growing it chunk by chunk left the
  // allocator a trail of freed blocks to search for each point after it.
  explicit keptFileWindow(platform::File& file) : file_(file) { buf_.reserve(kWindow * 2); }
  // Up to n bytes from offset on (fewer only at the end of the file); an
  // offset never goes back before an earlier one.
  core::Result<std::string_view> at(uint64_t offset, size_t n) {
    if (offset > base_ + buf_.size()) return std::unexpected(core::NewError("checkpoint read went past its window"));
    if (const size_t done = static_cast<size_t>(offset - base_); done > 0 && done >= buf_.size() / 2) {
      buf_.erase(0, done);
      base_ = offset;
    }
    const size_t from = static_cast<size_t>(offset - base_);
    while (buf_.size() - from < n && !ended_) {
      const size_t have = buf_.size();
      const size_t chunk = std::max(kWindow, n - (have - from));
      core::Result<size_t> got = size_t{0};
      buf_.resize_and_overwrite(have + chunk, [&](char* data, size_t) {
        got = file_.Read(std::span<char>(data + have, chunk));
        return have + (got ? *got : 0);
      });
      if (!got) return std::unexpected(got.error());
      ended_ = *got == 0;
    }
    return std::string_view(buf_).substr(from, n);
  }

 private:
  static constexpr size_t kWindow = size_t{4} << 20;
  platform::File& file_;
  // Fresh memory for the whole window at once (platform::BulkAllocator).
  std::basic_string<char, std::char_traits<char>, platform::BulkAllocator<char>> buf_;
  uint64_t base_ = 0;  // the file offset of buf_[0]
  bool ended_ = false;
};

// What the point records of a checkpoint file say of its collection, read
// front to back without its head: how many sound records have each vector
// size, where the first one begins and the highest version among them.
struct keptRecordsSurvey {
  std::map<uint64_t, uint64_t> sizes;  // numbers per vector: sound records
  uint64_t records = 0;
  uint64_t firstRecord = 0;  // the file's size when there is none
  uint64_t firstSize = 0;
  uint64_t maxVersion = 0;
};

core::Result<keptRecordsSurvey> surveyKeptRecords(const std::string& path) {
  auto file = platform::OpenFile(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!file) return std::unexpected(file.error());
  auto info = platform::Fstat(*file);
  if (!info) return std::unexpected(info.error());
  const uint64_t fileSize = static_cast<uint64_t>(info->Size);
  keptFileWindow window(*file);
  keptRecordsSurvey out;
  out.firstRecord = fileSize;
  for (uint64_t from = 0;;) {
    auto span = window.at(from, size_t{1} << 20);
    if (!span) return std::unexpected(span.error());
    const size_t at = span->find(kKeptRecord);
    if (at == std::string_view::npos) {
      if (span->size() < kKeptRecord.size()) break;
      from += span->size() - (kKeptRecord.size() - 1);
      continue;
    }
    const uint64_t offset = from + at;
    from = offset + 1;
    // The length is checked against what the file holds before any of the
    // record is read, as the load does.
    auto frame = window.at(offset, kKeptFrame);
    if (!frame) return std::unexpected(frame.error());
    if (frame->size() < kKeptFrame) continue;
    const uint64_t length = getRaw<uint32_t>(*frame, 4);
    if (length < kKeptFixedBody || offset + kKeptFrame + length > fileSize) continue;
    auto rec = window.at(offset, static_cast<size_t>(kKeptFrame + length));
    if (!rec) return std::unexpected(rec.error());
    const std::optional<uint32_t> floats = keptRecordFloats(*rec);
    if (!floats) continue;
    if (out.records++ == 0) {
      out.firstRecord = offset;
      out.firstSize = *floats;
    }
    ++out.sizes[*floats];
    out.maxVersion = std::max(out.maxVersion, getRaw<uint64_t>(*rec, kKeptFrame + 17));
    from = offset + kKeptFrame + length;
  }
  return out;
}

// The distance a damaged head still names: a field that is a distance's
// name, else the one name the head holds with at most one byte changed
// (any case). nullopt when none can be told.
std::optional<std::string> distanceInHead(std::string_view head) {
  static constexpr std::array<std::string_view, 4> names = {"Manhattan", "Cosine", "Euclid", "Dot"};
  for (std::string_view field : core::Fields(head)) {
    if (demo::qdrant::ParseDistance(field)) return std::string(field);
  }
  std::optional<std::string> found;
  for (std::string_view name : names) {
    for (size_t at = 0; at + name.size() <= head.size(); ++at) {
      int changed = 0;
      for (size_t i = 0; i < name.size() && changed <= 1; ++i) {
        changed +=
            std::tolower(static_cast<unsigned char>(head[at + i])) != std::tolower(static_cast<unsigned char>(name[i]))
                ? 1
                : 0;
      }
      if (changed > 1) continue;
      // Two names that both nearly fit tell nothing.
      if (found && *found != name) return std::nullopt;
      found = std::string(name);
    }
  }
  return found;
}

// Reads the checkpoint file at path. A point record that fails its check,
// or a file cut short, loses those points alone and is counted. A head
// that fails its check, is cut short, or names a version this build does
// not know is not trusted: the collection's config is told from the point
// records (each sound by its own check; the vector size most of them have,
// the others dropped as damage), its distance from what the head still
// reads of it, and its points counted as read. When nothing can be told
// that way the result is unreadable, with no points.
core::Result<keptFileRead> readKeptFile(const std::string& path) {
  auto file = platform::OpenFile(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!file) return std::unexpected(file.error());
  keptFileWindow window(*file);
  keptFileRead out;
  auto first = window.at(0, 256);
  if (!first) return std::unexpected(first.error());
  const std::string headBytes(*first);
  const size_t eol = headBytes.find('\n');
  const std::string_view line = std::string_view(headBytes).substr(0, eol == std::string::npos ? 0 : eol);
  const size_t lastSpace = line.rfind(' ');
  bool sound = eol != std::string_view::npos && line.starts_with(kKeptHead) && lastSpace != std::string_view::npos &&
               lastSpace > kKeptHead.size();
  std::vector<std::string_view> fields;
  if (sound) {
    const std::string_view text = line.substr(kKeptHead.size(), lastSpace - kKeptHead.size());
    sound = fmt::format("{:08x}", crcOf(text)) == line.substr(lastSpace + 1);
    fields = core::Fields(text);
  }
  auto number = [](std::string_view f, uint64_t& v) {
    if (f.empty() || f.size() > 19) return false;
    v = 0;
    for (char c : f) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t version = 0;
  uint64_t pos = eol + 1;
  if (sound && fields.size() == 5 && number(fields[0], version) && version == kKeptVersion &&
      number(fields[1], out.c.Size) && number(fields[3], out.c.NextOp) && number(fields[4], out.expected) &&
      out.c.Size > 0 && out.c.Size <= kKeptMaxSize && demo::qdrant::ParseDistance(fields[2])) {
    out.c.Distance = std::string(fields[2]);
  } else {
    out.headDamaged = true;
    if (sound && fields.size() == 5 && number(fields[0], version) && version != kKeptVersion) out.headVersion = version;
    auto survey = surveyKeptRecords(path);
    if (!survey) return std::unexpected(survey.error());
    // Where the head line ends: at the line feed a point record's mark
    // follows, else at its first line feed, else where the first sound
    // point record begins (a line feed damaged away). The bytes from there
    // to the first sound record are a damaged record, dropped and counted.
    uint64_t headEnd = survey->firstRecord;
    if (const size_t marked = headBytes.find("\n" + std::string(kKeptRecord)); marked != std::string::npos) {
      headEnd = marked;
    } else if (eol != std::string::npos) {
      headEnd = eol;
    }
    headEnd = std::min(headEnd, survey->firstRecord);
    const std::string_view head = std::string_view(headBytes).substr(0, std::min<uint64_t>(headEnd, headBytes.size()));
    out.headCutShort = eol == std::string::npos && survey->records == 0 && headBytes.size() < 256;
    if (survey->records == 0) {
      out.unreadable = true;
      out.unreadableWhy = out.headCutShort ? "the file ends inside its head line, before any point record"
                          : out.headVersion > 0
                              ? fmt::format(
                                    "its head names version {}, which this build does not know, and none "
                                    "of its point records reads in the known form",
                                    out.headVersion)
                              : "its head line is damaged and none of its point records is whole";
      return out;
    }
    const std::vector<std::string_view> headFields = core::Fields(head);
    // The head's own fields, where they still read, only break a tie
    // between sizes and keep the operation count from going back.
    uint64_t headSize = 0, headNextOp = 0;
    const bool headReads = headFields.size() >= 6 && headFields[0] == core::TrimSpace(kKeptHead);
    if (!headReads || !number(headFields[2], headSize)) headSize = 0;
    if (!headReads || !number(headFields[4], headNextOp) || headNextOp > (uint64_t{1} << 53)) headNextOp = 0;
    auto preferred = [&](uint64_t size) { return size == headSize ? 2 : size == survey->firstSize ? 1 : 0; };
    uint64_t most = 0;
    for (const auto& [size, records] : survey->sizes) {
      if (records > most || (records == most && preferred(size) > preferred(out.c.Size))) {
        most = records;
        out.c.Size = size;
      }
    }
    out.otherSizeRecords = survey->records - most;
    std::optional<std::string> distance = distanceInHead(head);
    if (!distance) {
      out.unreadable = true;
      out.unreadableWhy =
          "its head line is damaged where it names how vectors are compared, and the point records do not say it";
      return out;
    }
    out.c.Distance = std::move(*distance);
    out.c.NextOp = std::max(survey->maxVersion + 1, headNextOp);
    out.expected = most;
    pos = std::min(headEnd + 1, survey->firstRecord);
  }
  // Room for the points the head names, as far as the file can hold them
  // (a point's record holds at least its vector): the vectors' block is
  // filled without moving.
  auto info = platform::Fstat(*file);
  if (!info) return std::unexpected(info.error());
  const uint64_t room = std::min(out.expected, static_cast<uint64_t>(info->Size) / (out.c.Size * sizeof(float)));
  out.c.Points.reserve(static_cast<size_t>(room));
  out.c.Vectors.reserve(static_cast<size_t>(room * out.c.Size));
  // The sound record at offset (its length 0 when there is none); valid
  // until the window is read again. The length a record claims is checked
  // against what the file holds after it and what a point needs before any
  // of it is read: one garbled byte there may claim 4 GB.
  const uint64_t fileSize = static_cast<uint64_t>(info->Size);
  const uint64_t smallest = kKeptFixedBody + out.c.Size * sizeof(float);
  auto recordAt = [&](uint64_t offset) -> core::Result<std::string_view> {
    auto head = window.at(offset, kKeptFrame);
    if (!head) return std::unexpected(head.error());
    if (head->size() < kKeptFrame || !head->starts_with(kKeptRecord)) return std::string_view();
    const uint64_t length = getRaw<uint32_t>(*head, 4);
    if (length < smallest || offset + kKeptFrame + length > fileSize) return std::string_view();
    auto rec = window.at(offset, static_cast<size_t>(kKeptFrame + length));
    if (!rec) return std::unexpected(rec.error());
    return rec->substr(0, soundKeptRecord(*rec, out.c.Size));
  };
  for (;;) {
    auto more = window.at(pos, 1);
    if (!more) return std::unexpected(more.error());
    if (more->empty()) break;
    auto rec = recordAt(pos);
    if (!rec) return std::unexpected(rec.error());
    if (!rec->empty()) {
      takeKeptRecord(*rec, out.c);
      pos += rec->size();
      continue;
    }
    // The next record is found by its mark and proved by its check.
    uint64_t from = pos + 1, next = 0;
    for (bool found = false; !found;) {
      auto span = window.at(from, size_t{1} << 20);
      if (!span) return std::unexpected(span.error());
      const size_t at = span->find(kKeptRecord);
      if (at == std::string_view::npos) {
        if (span->size() < kKeptRecord.size()) {
          next = from + span->size();
          break;
        }
        from += span->size() - (kKeptRecord.size() - 1);
        continue;
      }
      auto sound = recordAt(from + at);
      if (!sound) return std::unexpected(sound.error());
      found = !sound->empty();
      next = from + at;
      from = next + 1;
    }
    if (out.damagedBytes == 0) out.firstDamage = pos;
    out.damagedBytes += static_cast<int64_t>(next - pos);
    pos = next;
  }
  dropEarlierCopies(out);
  // A head that could not be used names no count: the points are as many
  // as were read.
  if (out.headDamaged) out.expected = out.c.Points.size();
  return out;
}

}  // namespace

struct QdrantStorage::State {
  std::string dir;
  persist::fileOps ops;
  platform::File lock;
  int64_t gen = 0;  // the checkpoint in use; 0: none yet (or an earlier version's files)
  std::optional<platform::File> journal;
  int64_t loads = 0;     // snapshot files written for whole changes of this log
  bool logging = false;  // set by Load; read and written under the stand-in's lock after that
  bool logFailed = false;
  int64_t loadedBytes = 0;
  bool loadDropped = false;  // Load dropped damage the log still holds
  bool checkpointDamaged = false;  // Load found the checkpoint damaged or cut short
  bool checkpointOld = false;      // Load read a checkpoint of an earlier version
  std::vector<std::string> notes;

  // The checkpoint thread and what it waits on.
  std::mutex waitMu;
  std::condition_variable wake;
  int64_t logBytes = 0;  // the log's bytes since the last checkpoint (waitMu)
  std::chrono::steady_clock::time_point lastChange{};
  bool stopping = false;
  std::thread checkpointer;

  std::string path(std::string_view prefix, int64_t n) const {
    return core::filepath::Join(dir, std::string(prefix) + std::to_string(n));
  }

  // Appends one record to the log; a failure is told once on the standard
  // error (the change stays in memory, and the next checkpoint saves it).
  void append(std::string_view change) {
    const std::string bytes = framedRecord(change);
    core::Error err = journal ? journal->Write(bytes) : core::NewError("no change log open");
    if (err && !logFailed) {
      logFailed = true;
      std::fputs(("qdrant: change log: " + err.message() + "\n").c_str(), stderr);
    }
    {
      std::lock_guard lock(waitMu);
      logBytes += static_cast<int64_t>(bytes.size());
      lastChange = std::chrono::steady_clock::now();
    }
    wake.notify_all();
  }

  // Moves a checkpoint's collection file that could not be read out of
  // its generation (which the next checkpoint removes) into set-aside/,
  // under a name no earlier file there has; returns that name as seen from
  // dir.
  core::Result<std::string> setAside(const std::string& file, const std::string& collection) {
    const std::string folder = core::filepath::Join(dir, std::string(kSetAside));
    if (core::Error err = ops.mkdirAll(folder, 0755)) return std::unexpected(err);
    for (int n = 0;; ++n) {
      const std::string base =
          fmt::format("{}-gen-{}{}{}", collection, gen, n == 0 ? "" : "-" + std::to_string(n), kPointsSuffix);
      const std::string to = core::filepath::Join(folder, base);
      if (platform::Lstat(to)) continue;
      if (core::Error err = ops.rename(file, to)) return std::unexpected(err);
      if (auto d = ops.openDir(folder)) {
        (void)(*d)->Sync();
        (void)(*d)->Close();
      }
      return core::filepath::Join(std::string(kSetAside), base);
    }
  }

  // Removes a checkpoint folder or a log of an earlier generation through
  // ops: its files, then itself.
  void removeGeneration(std::string_view prefix, int64_t n) {
    const std::string p = path(prefix, n);
    if (auto names = ops.readDir(p)) {
      for (const std::string& name : *names) (void)ops.remove(core::filepath::Join(p, name));
    }
    (void)ops.remove(p);
  }
};

core::Result<std::unique_ptr<QdrantStorage>> QdrantStorage::Open(const std::string& storage,
                                                                 const persist::fileOps& ops) {
  if (core::Error err = platform::MkdirAll(storage, 0755)) return std::unexpected(err);
  std::unique_ptr<QdrantStorage> out(new QdrantStorage());
  out->s_ = std::make_unique<State>();
  State& s = *out->s_;
  s.dir = storage;
  s.ops = persist::withOSDefaults(ops);
  auto lock = platform::OpenFile(core::filepath::Join(storage, ".lock"), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!lock) return std::unexpected(lock.error());
  auto locked = platform::TryLockExclusive(*lock, 0, 1);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return std::unexpected(core::Errorf("storage folder {} is in use by another qdrant", storage));
  s.lock = std::move(*lock);

  platform::DirEntries dir = platform::ReadDir(storage);
  if (dir.err) return std::unexpected(dir.err);
  for (const platform::DirEntry& e : dir.entries) {
    if (auto n = numbered(e.Name(), kGenPrefix); n && e.IsDir()) s.gen = std::max(s.gen, *n);
  }
  // What an earlier run cut short or replaced: checkpoints being written,
  // older checkpoints with their logs, the staged files of an earlier
  // version's save, and (once a checkpoint exists) that version's files.
  for (const platform::DirEntry& e : dir.entries) {
    const std::string& name = e.Name();
    bool stale = name.starts_with(kGenPrefix) && name.ends_with(".tmp");
    stale = stale || name.starts_with(".staged-");
    for (std::string_view prefix : {kGenPrefix, kJournalPrefix, kLoadsPrefix}) {
      if (auto n = numbered(name, prefix); n && *n != s.gen) stale = true;
    }
    if (s.gen > 0 && !e.IsDir() && name.ends_with(kSnapshotSuffix)) stale = true;
    if (stale) (void)platform::RemoveAll(core::filepath::Join(storage, name));
  }
  return out;
}

QdrantStorage::~QdrantStorage() { StopCheckpoints(); }

std::function<void(const demo::QdrantStandIn::Change&, const std::function<core::Error(const std::string&)>&)>
QdrantStorage::ChangeHook() {
  State* s = s_.get();
  return [s](const demo::QdrantStandIn::Change& c, const std::function<core::Error(const std::string&)>& save) {
    if (!s->logging) return;
    if (!c.Whole) {
      s->append(fmt::format("R {} {}\n", c.Method, c.Target) + c.Body);
      return;
    }
    // A collection replaced whole is kept as the file it is now, which the
    // log names.
    const std::string folder = s->path(kLoadsPrefix, s->gen);
    const std::string file = fmt::format("{}-{}{}", ++s->loads, c.Collection, kSnapshotSuffix);
    core::Error err = platform::MkdirAll(folder, 0755);
    if (!err) err = save(core::filepath::Join(folder, file));
    if (err) {
      if (!s->logFailed) std::fputs(("qdrant: change log: " + err.message() + "\n").c_str(), stderr);
      s->logFailed = true;
      return;
    }
    s->append(fmt::format("L {} {}", c.Collection, file));
  };
}

core::Error QdrantStorage::Load(demo::QdrantStandIn& q, const std::string& apiKey) {
  State& s = *s_;
  const httpclient::Client client = localClient();
  const std::string base = s.gen > 0 ? s.path(kGenPrefix, s.gen) : s.dir;
  platform::DirEntries dir = platform::ReadDir(base);
  if (dir.err) return dir.err;
  for (const platform::DirEntry& e : dir.entries) {
    const std::string& file = e.Name();
    if (e.IsDir()) continue;
    const std::string path = core::filepath::Join(base, file);
    if (file.ends_with(kPointsSuffix) && file.size() > kPointsSuffix.size()) {
      const std::string name = file.substr(0, file.size() - kPointsSuffix.size());
      const std::string shown = s.gen > 0 ? core::filepath::Join(std::string(kGenPrefix) + std::to_string(s.gen), file)
                                          : file;
      auto kept = readKeptFile(path);
      if (!kept) return kept.error();
      const uint64_t whole = kept->c.Points.size();
      if (kept->unreadable || (whole == 0 && kept->expected > 0)) {
        // Nothing of the collection could be read: the file is kept aside,
        // never removed, and the index starts without the collection (or,
        // when its head still names its config, with it empty). Its client
        // finds what it misses and writes it again.
        s.checkpointDamaged = true;
        auto aside = s.setAside(path, name);
        if (!aside) return core::Errorf("checkpoint {}: set it aside: {}", shown, aside.error());
        const std::string why =
            kept->unreadable ? kept->unreadableWhy
                             : fmt::format("none of its {} point records is whole by its own check", kept->expected);
        s.notes.push_back(fmt::format(
            "The saved points of collection \"{}\" could not be read from {}: {}. The search index starts with "
            "that collection {}; the file is kept, unchanged, as {} in the storage folder. VE MO's start finds the "
            "passages the index no longer holds and imports their documents again where their files are still "
            "there; nothing else needs doing.",
            name, shown, why, kept->unreadable ? "left out" : "empty", *aside));
        if (kept->unreadable) continue;
      } else if (kept->headDamaged) {
        // The points were read without the head: said, and written whole
        // at the next checkpoint (KeepLogShort asks for one at once).
        s.checkpointDamaged = true;
        const std::string head =
            kept->headVersion > 0
                ? fmt::format(
                      "its head names version {}, which this build does not know, but its point records "
                      "read in the known form",
                      kept->headVersion)
                : std::string("its head line is damaged");
        s.notes.push_back(
            fmt::format("checkpoint {}: {}; {} points were read from the point records after it, each "
                        "whole by its own check (vectors of {} numbers, distance {}); the change log is "
                        "made again over them and the next checkpoint is written whole",
                        shown, head, whole, kept->c.Size, kept->c.Distance));
        if (kept->damagedBytes > 0) {
          s.notes.push_back(
              fmt::format("checkpoint {}: {} damaged bytes after its head were dropped (from byte {}), "
                          "with the points whose records they held",
                          shown, kept->damagedBytes, kept->firstDamage));
        }
        if (kept->otherSizeRecords > 0) {
          s.notes.push_back(
              fmt::format("checkpoint {}: {} point record(s) whose vectors are not of {} numbers, as "
                          "the {} others are, were dropped as damaged",
                          shown, kept->otherSizeRecords, kept->c.Size, whole));
        }
      } else if (kept->damagedBytes > 0 || whole != kept->expected) {
        s.checkpointDamaged = true;
        s.notes.push_back(fmt::format("checkpoint {}: {} of its {} points are whole; {} damaged bytes were dropped "
                                      "(from byte {}); the change log is made again over what is whole",
                                      shown, whole, kept->expected, kept->damagedBytes, kept->firstDamage));
      }
      if (!kept->duplicates.empty()) {
        s.checkpointDamaged = true;
        std::string ids;
        for (size_t i = 0; i < kept->duplicates.size() && i < 5; ++i)
          ids += (i > 0 ? ", " : "") + demo::qdrant::IDText(kept->duplicates[i]);
        if (kept->duplicates.size() > 5) ids += fmt::format(" and {} more", kept->duplicates.size() - 5);
        s.notes.push_back(fmt::format("checkpoint {}: {} point(s) are kept twice ({}); the last record of each is "
                                      "kept and {} earlier copies were dropped as damage",
                                      shown, kept->duplicates.size(), ids, kept->droppedCopies));
      }
      if (core::Error err = q.PutKeptCollection(name, std::move(kept->c)))
        return core::Errorf("checkpoint {}: {}", shown, err);
    } else if (file.ends_with(kSnapshotSuffix) && file.size() > kSnapshotSuffix.size()) {
      // A checkpoint of an earlier version: a snapshot archive, loaded over
      // the stand-in's own route and written again in the current form at
      // the first checkpoint (KeepLogShort asks for one at once).
      const std::string name = file.substr(0, file.size() - kSnapshotSuffix.size());
      if (core::Error err = recoverFrom(client, q, name, path, apiKey)) return err;
      s.checkpointOld = true;
    }
  }

  // The log: each whole change made again in order.
  const std::string journalName = std::string(kJournalPrefix) + std::to_string(s.gen);
  const std::string journalPath = s.path(kJournalPrefix, s.gen);
  auto raw = platform::ReadFile(journalPath);
  if (!raw && !raw.error().Is(core::ErrNotExist)) return raw.error();
  const std::string log = raw ? std::move(*raw) : std::string();
  size_t pos = 0;
  size_t kept = 0;  // where the log goes on: after the last whole record
  bool framed = false;
  int64_t made = 0, damagedRecords = 0, damagedBytes = 0, refused = 0;
  auto drop = [&](size_t from, size_t to) {
    ++damagedRecords;
    damagedBytes += static_cast<int64_t>(to - from);
    std::string what = damagedSummary(log, from, to);
    s.notes.push_back(fmt::format("change log {}: dropped a damaged record at bytes {}-{} ({} bytes{}); the records "
                                  "after it are kept",
                                  journalName, from, to, to - from,
                                  what.empty() ? "" : ", it reads as \"" + what + "\""));
  };
  while (pos < log.size()) {
    std::string change;
    size_t next = 0;
    const readRecord r = readFramed(log, pos);
    if (r.kind == readRecord::whole) {
      framed = true;
      change = std::string(r.change);
      next = r.end;
    } else if (auto old = framed || r.kind == readRecord::cutOff ? std::nullopt : readUnframed(log, pos)) {
      change = std::move(old->first);
      next = old->second;
    } else {
      // The next record begins with its magic at the start of a line.
      const size_t found = log.find("\n" + std::string(kRecordMagic), pos);
      if (found == std::string::npos) {
        // Nothing whole after it: a record cut off by the end of the
        // process was never answered and goes quietly; anything else is
        // damage, told as such.
        if (r.kind != readRecord::cutOff) drop(pos, log.size());
        break;
      }
      drop(pos, found + 1);
      pos = found + 1;
      continue;
    }
    if (change.starts_with("R ")) {
      const size_t eol = change.find('\n');
      const auto fields = core::Fields(std::string_view(change).substr(0, eol));
      if (eol == std::string::npos || fields.size() != 3) {
        drop(pos, next);
        pos = next;
        continue;
      }
      int status = 0;
      if (core::Error err = sendAgain(client, q, std::string(fields[2]), std::string(fields[1]),
                                      change.substr(eol + 1), apiKey, &status))
        return core::Errorf("replay change log: {}", err);
      // A change refused again was refused (or failed part way) when it
      // was made too: what it changed then, it changes again now.
      if (status >= 300) {
        ++refused;
        s.notes.push_back(fmt::format("change log {}: {} {} was refused again when it was made again (status {})",
                                      journalName, fields[1], fields[2], status));
      }
    } else if (change.starts_with("L ")) {
      const auto fields = core::Fields(change);
      if (fields.size() != 3) {
        drop(pos, next);
        pos = next;
        continue;
      }
      const std::string file = core::filepath::Join(s.path(kLoadsPrefix, s.gen), std::string(fields[2]));
      if (core::Error err = recoverFrom(client, q, std::string(fields[1]), file, apiKey)) return err;
      // Files are numbered "<n>-<collection>.snapshot": new ones go on
      // after the last.
      const std::string_view seq = fields[2].substr(0, fields[2].find('-'));
      s.loads = std::max(s.loads, numbered("n" + std::string(seq), "n").value_or(0));
    } else {
      drop(pos, next);
      pos = next;
      continue;
    }
    ++made;
    pos = next;
    kept = next;
  }
  if (damagedRecords > 0 || refused > 0) {
    s.notes.push_back(fmt::format("change log {}: made {} logged changes again; dropped {} damaged record(s) "
                                  "({} bytes); {} refused again",
                                  journalName, made, damagedRecords, damagedBytes, refused));
  }
  // What follows the last whole record (a cut-off change, damage) goes; the
  // log goes on after it. Damage before it stays until the next checkpoint,
  // which Load asks for soon (KeepLogShort).
  s.loadDropped = damagedRecords > 0;
  auto journal = platform::OpenFile(journalPath, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  if (!journal) return journal.error();
  if (core::Error err = journal->Truncate(static_cast<int64_t>(kept))) return err;
  s.loadedBytes = static_cast<int64_t>(kept);
  {
    std::lock_guard lock(s.waitMu);
    s.logBytes = s.loadedBytes;
    s.lastChange = std::chrono::steady_clock::now();
  }
  s.journal = std::move(*journal);
  s.logging = true;
  return {};
}

const std::vector<std::string>& QdrantStorage::LoadNotes() const { return s_->notes; }

int64_t QdrantStorage::LoadedLogBytes() const { return s_->loadedBytes; }

core::Error QdrantStorage::Checkpoint(const demo::QdrantStandIn& q) {
  State& s = *s_;
  return q.WithCollectionsHeld([&s](const std::vector<std::string>& names,
                                    const demo::QdrantStandIn::KeptReader& read) -> core::Error {
    const persist::fileOps& ops = s.ops;
    const int64_t next = s.gen + 1;
    const std::string staging = s.path(kGenPrefix, next) + ".tmp";
    (void)platform::RemoveAll(staging);
    if (core::Error err = ops.mkdirAll(staging, 0755)) return err;
    std::vector<std::string> files;
    for (const std::string& name : names) {
      files.push_back(core::filepath::Join(staging, name + std::string(kPointsSuffix)));
      if (core::Error err = writeKeptFile(files.back(), name, read))
        return core::Errorf("save collection {}: {}", name, err);
    }
    if (core::Error err = persist::syncFiles(staging, files, ops)) return err;
    // The new checkpoint's log exists, empty and flushed, before the
    // checkpoint is put in place: a start never finds a checkpoint whose
    // log a later change could not be appended to.
    auto created = ops.createTrunc(s.path(kJournalPrefix, next), 0600);
    if (!created) return created.error();
    core::Error made = (*created)->Sync();
    if (core::Error err = (*created)->Close(); err && !made) made = err;
    if (made) return made;
    if (core::Error err = ops.rename(staging, s.path(kGenPrefix, next))) return err;
    // From here on the new checkpoint is the one a start reads (once the
    // folder is flushed; until then, after a power cut, the previous one
    // with its whole log).
    core::Error synced;
    if (auto d = ops.openDir(s.dir)) {
      synced = (*d)->Sync();
      (void)(*d)->Close();
    } else {
      synced = d.error();
    }
    const int64_t previous = s.gen;
    s.gen = next;
    s.loads = 0;
    auto journal = platform::OpenFile(s.path(kJournalPrefix, next), O_WRONLY | O_APPEND | O_NOFOLLOW, 0600);
    if (journal) {
      s.journal = std::move(*journal);
    } else {
      s.journal.reset();
    }
    {
      std::lock_guard lock(s.waitMu);
      s.logBytes = 0;
    }
    s.loadDropped = false;
    s.checkpointDamaged = false;
    s.checkpointOld = false;
    if (!synced) {
      // The previous generation goes only once the new one is durable.
      for (std::string_view prefix : {kJournalPrefix, kLoadsPrefix, kGenPrefix}) s.removeGeneration(prefix, previous);
      if (previous == 0) {
        platform::DirEntries dir = platform::ReadDir(s.dir);
        for (const platform::DirEntry& e : dir.entries) {
          if (!e.IsDir() && e.Name().ends_with(kSnapshotSuffix)) (void)ops.remove(core::filepath::Join(s.dir, e.Name()));
        }
      }
    }
    if (synced) return synced;
    return journal ? core::Error() : journal.error();
  });
}

void QdrantStorage::KeepLogShort(const demo::QdrantStandIn& q, CheckpointPolicy policy,
                                 std::function<void(const core::Error&)> report) {
  State& s = *s_;
  StopCheckpoints();
  {
    std::lock_guard lock(s.waitMu);
    s.stopping = false;
  }
  const bool atOnce = s.loadDropped || s.checkpointDamaged || s.checkpointOld || s.loadedBytes >= policy.LongLogBytes;
  s.checkpointer = std::thread([this, &s, &q, policy, report = std::move(report), atOnce] {
    bool now = atOnce;
    std::unique_lock lock(s.waitMu);
    for (;;) {
      if (!now) {
        // Woken by each change; the idle time counts from the last one.
        s.wake.wait_for(lock, policy.Idle, [&] { return s.stopping || s.logBytes >= policy.LongLogBytes; });
        if (s.stopping) return;
        const bool idle = s.logBytes > 0 && std::chrono::steady_clock::now() - s.lastChange >= policy.Idle;
        now = s.logBytes >= policy.LongLogBytes || idle;
        if (!now) continue;
      }
      now = false;
      lock.unlock();
      core::Error err = Checkpoint(q);
      if (err && report) report(err);
      lock.lock();
      if (s.stopping) return;
    }
  });
}

void QdrantStorage::StopCheckpoints() {
  State& s = *s_;
  {
    std::lock_guard lock(s.waitMu);
    s.stopping = true;
  }
  s.wake.notify_all();
  if (s.checkpointer.joinable()) s.checkpointer.join();
}

namespace {

// The lower-cased words of four letters or more.
std::set<std::string> contentWords(std::string_view text) {
  std::set<std::string> out;
  std::string word;
  auto flush = [&] {
    if (word.size() >= 4) out.insert(word);
    word.clear();
  };
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// The retrieval judge's verdict: sufficient when a passage shares two
// content words with the question.
std::optional<std::string> judgeRetrieval(std::string_view prompt) {
  constexpr std::string_view head = "Question: ";
  constexpr std::string_view passagesMark = "\nPassages:\n";
  if (!prompt.starts_with(head) || !prompt.ends_with("Can these passages answer the question?")) return std::nullopt;
  const size_t mark = prompt.find(passagesMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::set<std::string> asked = contentWords(prompt.substr(head.size(), mark - head.size()));
  std::string_view passages = prompt.substr(mark + passagesMark.size());
  bool sufficient = false;
  while (!passages.empty() && !sufficient) {
    const size_t end = passages.find('\n');
    const std::string_view line = passages.substr(0, end);
    int shared = 0;
    for (const std::string& w : contentWords(line)) shared += asked.contains(w) ? 1 : 0;
    sufficient = shared >= 2;
    passages = end == std::string_view::npos ? std::string_view() : passages.substr(end + 1);
  }
  return sufficient ? R"({"sufficient": true, "better_query": ""})" : R"({"sufficient": false, "better_query": ""})";
}

}  // namespace

demo::OllamaStandIn::GenerateReply citingWriterAnswer(const demo::OllamaStandIn::GenerateCall& call) {
  using Reply = demo::OllamaStandIn::GenerateReply;
  std::string_view prompt = call.Prompt;
  if (auto verdict = judgeRetrieval(prompt)) return Reply::WithText(*verdict);
  const size_t passages = prompt.find("\nPassages:\n[1] (");
  if (!call.Format.empty() || passages == std::string_view::npos ||
      !core::TrimSpace(prompt).ends_with("\nAnswer:")) {
    return Reply::WithText(demo::OllamaStandIn::DefaultAnswer(call));
  }
  // "[1] (<title> — <section> · <basis>) <text>\n\n"
  std::string_view rest = prompt.substr(passages + std::string_view("\nPassages:\n[1] (").size());
  const size_t basis = rest.find(" · ");
  const size_t close = rest.find(") ", basis == std::string_view::npos ? 0 : basis);
  if (close == std::string_view::npos) return Reply::WithText(demo::OllamaStandIn::DefaultAnswer(call));
  std::string_view text = rest.substr(close + 2);
  text = text.substr(0, text.find("\n\n"));
  // The first sentence: up to the first full stop, question or exclamation
  // mark that ends the text or is followed by white space.
  size_t end = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c == '.' || c == '!' || c == '?') && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n')) {
      end = i + 1;
      break;
    }
  }
  std::string sentence(core::TrimSpace(text.substr(0, end)));
  for (char& c : sentence) {
    if (c == '\n') c = ' ';
  }
  if (sentence.empty()) return Reply::WithText(demo::OllamaStandIn::DefaultAnswer(call));
  // The marker goes inside the sentence, before its closing mark.
  const char last = sentence.back();
  if (last == '.' || last == '!' || last == '?') {
    sentence.pop_back();
    return Reply::WithText(sentence + " [1]" + last);
  }
  return Reply::WithText(sentence + " [1]");
}

}  // namespace vemo::demo
