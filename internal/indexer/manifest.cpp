#include "internal/indexer/manifest.h"

#include <algorithm>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/manifest_json.h"
#include "internal/persist/persist.h"
#include "internal/persist/persist_json.h"
#include "internal/sources/source_identity.h"

namespace vemo::indexer {

namespace {

// manifest.json as stored.
struct manifestDisk {
  int SchemaVersion = 0;
  std::optional<std::map<std::string, DocRecord>> Docs;
};

// The top level of manifest.json read as Go reads it into
// map[string]json.RawMessage, keeping only the exact key "schema_version"
// (the last one wins) instead of copying every value.
struct topLevelProbe {
  std::optional<std::string> schemaVersion;
};

// The record map written as manifest.json without copying it.
struct manifestView {
  const std::map<std::string, DocRecord>* docs;
};

// The two records the marker may hold.
struct manifestTransactionDisk {
  int SchemaVersion = 0;
  std::string State;
  std::string Token;
  std::string Operation;
  core::Time RecordedAt;
};

struct manifestHealthDisk {
  core::Time UnsafeAt;
  std::string Reason;
};

// The first line of the journal: which manifest.json it continues.
struct journalHeader {
  int JournalVersion = 0;
  std::string ManifestSHA256;
};

// One committed change: the records stored and the ids removed.
struct journalChange {
  std::vector<DocRecord> Put;
  std::vector<std::string> Remove;
};

}  // namespace
}  // namespace vemo::indexer

namespace vemo::core::json {
using vemo::indexer::DocRecord;
template <>
struct Record<vemo::indexer::manifestDisk> {
  using T = vemo::indexer::manifestDisk;
  static constexpr std::string_view Name = "manifestDisk";
  static auto Fields() { return std::tuple{Field("schema_version", &T::SchemaVersion), Field("docs", &T::Docs)}; }
};
template <>
struct Codec<vemo::indexer::topLevelProbe> {
  static void Decode(Reader& r, vemo::indexer::topLevelProbe& v) {
    switch (r.Peek()) {
      case Reader::Token::Null:
        r.ReadNull();
        return;
      case Reader::Token::Object: {
        r.BeginObject();
        std::string_view key;
        while (r.NextMember(key)) {
          if (key == "schema_version") {
            v.schemaVersion = std::string(r.RawValue());
          } else {
            r.SkipValue();
          }
        }
        return;
      }
      default:
        r.Mismatch(GoType());
    }
  }
  static void Encode(Writer& w, const vemo::indexer::topLevelProbe&) { w.Null(); }
  static bool IsEmpty(const vemo::indexer::topLevelProbe&) { return true; }
  static std::string GoType() { return "map[string]json.RawMessage"; }
};
template <>
struct Codec<vemo::indexer::manifestView> {
  static void Decode(Reader& r, vemo::indexer::manifestView&) { r.Mismatch(GoType()); }
  static void Encode(Writer& w, const vemo::indexer::manifestView& v) {
    w.Char('{');
    w.Key("schema_version");
    w.Int(vemo::indexer::manifestSchemaVersion);
    w.Char(',');
    w.Key("docs");
    Codec<std::map<std::string, DocRecord>>::Encode(w, *v.docs);
    w.Char('}');
  }
  static bool IsEmpty(const vemo::indexer::manifestView&) { return false; }
  static std::string GoType() { return "manifestDisk"; }
};
template <>
struct Record<vemo::indexer::manifestTransactionDisk> {
  using T = vemo::indexer::manifestTransactionDisk;
  static constexpr std::string_view Name = "manifestTransactionDisk";
  static auto Fields() {
    return std::tuple{Field("schema_version", &T::SchemaVersion), Field("state", &T::State), Field("token", &T::Token),
                      Field("operation", &T::Operation), Field("recorded_at", &T::RecordedAt)};
  }
};
template <>
struct Record<vemo::indexer::journalHeader> {
  using T = vemo::indexer::journalHeader;
  static constexpr std::string_view Name = "journalHeader";
  static auto Fields() {
    return std::tuple{Field("journal_version", &T::JournalVersion), Field("manifest_sha256", &T::ManifestSHA256)};
  }
};
template <>
struct Record<vemo::indexer::journalChange> {
  using T = vemo::indexer::journalChange;
  static constexpr std::string_view Name = "journalChange";
  static auto Fields() {
    return std::tuple{Field("put", &T::Put, OmitEmpty), Field("remove", &T::Remove, OmitEmpty)};
  }
};
template <>
struct Record<vemo::indexer::manifestHealthDisk> {
  using T = vemo::indexer::manifestHealthDisk;
  static constexpr std::string_view Name = "manifestHealthDisk";
  static auto Fields() { return std::tuple{Field("unsafe_at", &T::UnsafeAt), Field("reason", &T::Reason)}; }
};
}  // namespace vemo::core::json

namespace vemo::indexer {

namespace {

std::string collapseSpace(std::string_view s) { return core::JoinStrings(core::Fields(s), " "); }

// From this size on manifest.json's two decoding passes run on two threads.
constexpr size_t parallelDecodeBytes = size_t{1} << 20;

// True when normalize() would change nothing (checked without copying).
bool isNormalized(const DocRecord& r) {
  if (core::TrimSpace(r.System) != r.System || core::TrimSpace(r.Collection) != r.Collection ||
      core::TrimSpace(r.Perspective) != r.Perspective) {
    return false;
  }
  if (r.Perspective.empty() != r.System.empty()) return false;
  return r.Tags.empty() ? true : NormalizeTags(r.Tags) == r.Tags;
}

}  // namespace

// ---------------------------------------------------------------------------
// DocRecord

void DocRecord::normalize() {
  System = std::string(core::TrimSpace(System));
  Collection = std::string(core::TrimSpace(Collection));
  Perspective = std::string(core::TrimSpace(Perspective));
  if (Perspective.empty()) Perspective = System;
  if (System.empty()) System = Perspective;
  Tags = NormalizeTags(Tags);
}

std::string DocRecord::PerspectiveName() const {
  std::string_view p = core::TrimSpace(Perspective);
  if (!p.empty()) return std::string(p);
  return std::string(core::TrimSpace(System));
}

std::string DocRecord::CollectionName() const { return std::string(core::TrimSpace(Collection)); }

bool DocRecord::HasTag(std::string_view tag) const {
  const std::string want = core::ToLower(collapseSpace(tag));
  if (want.empty()) return false;
  return std::any_of(Tags.begin(), Tags.end(), [&](const std::string& t) { return core::ToLower(t) == want; });
}

bool docRecordsEqual(const DocRecord& a, const DocRecord& b) {
  return a.DocID == b.DocID && a.Title == b.Title && a.SourceType == b.SourceType && a.Origin == b.Origin &&
         a.DisplayOrigin == b.DisplayOrigin && a.System == b.System && a.Collection == b.Collection &&
         a.Perspective == b.Perspective && a.Tags == b.Tags && a.Intake == b.Intake && a.Hash == b.Hash &&
         a.Chunks == b.Chunks && a.IndexedAt.Equal(b.IndexedAt);
}

std::vector<std::string> NormalizeTags(const std::vector<std::string>& tags) {
  std::vector<std::pair<std::string, std::string>> accepted;  // lower-cased form, tag
  std::set<std::string> seen;
  for (const std::string& raw : tags) {
    if (accepted.size() >= static_cast<size_t>(maxDocTags)) break;
    std::string tag = collapseSpace(raw);
    if (core::RuneCount(tag) > static_cast<size_t>(maxTagRunes)) {
      tag = std::string(core::TrimSpace(core::TruncateRunes(tag, maxTagRunes)));
    }
    if (core::RuneCount(tag) < static_cast<size_t>(minTagRunes)) continue;
    std::string lower = core::ToLower(tag);
    if (!seen.insert(lower).second) continue;
    accepted.emplace_back(std::move(lower), std::move(tag));
  }
  std::sort(accepted.begin(), accepted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(accepted.size());
  for (auto& [_, tag] : accepted) out.push_back(std::move(tag));
  return out;
}

// ---------------------------------------------------------------------------
// Loading

std::shared_ptr<Manifest> LoadManifest(const std::string& dataDir) {
  return LoadManifestWithHooks(dataDir, persist::osFileOps());
}

std::shared_ptr<Manifest> LoadManifestWithHooks(const std::string& dataDir, persist::fileOps ops) {
  std::shared_ptr<Manifest> m(new Manifest());
  m->path_ = core::filepath::Join(dataDir, "manifest.json");
  m->healthPath_ = core::filepath::Join(dataDir, "manifest.json.unhealthy");
  m->journalPath_ = core::filepath::Join(dataDir, "manifest.json.journal");
  m->ops_ = persist::withOSDefaults(std::move(ops));
  // Temporary files of writers killed mid-write. The manifest is loaded once
  // at start, before anything can write it, so none of them is live.
  (void)persist::RemoveStaleTemps(dataDir, {"manifest.json", "manifest.json.unhealthy", "manifest.json.journal"});
  m->load();
  m->normalizeLoaded();
  return m;
}

void Manifest::normalizeLoaded() {
  std::lock_guard lock(mu_);
  for (auto& [_, rec] : *docs_) {
    if (!isNormalized(rec)) rec.normalize();
  }
  records_.reset();
  ++generation_;
}

void Manifest::SetFileOps(persist::fileOps ops) {
  persist::fileOps filled = persist::withOSDefaults(std::move(ops));
  std::lock_guard lock(mu_);
  ops_ = std::move(filled);
  // The open journal belongs to the old operations.
  dropJournalHandleLocked();
}

void Manifest::SetJournalLimit(size_t bytes) {
  std::lock_guard lock(mu_);
  journalLimit_ = bytes;
}

std::string Manifest::JournalPath() const {
  std::lock_guard lock(mu_);
  return journalPath_;
}

namespace {

// A safety marker as an error names it: a change's record by its operation
// (a batch's few ids and their count, never its whole list), any other
// marker as it reads.
std::string markerShown(std::string_view content) {
  const ManifestMarker m = ParseManifestMarker(content);
  if (m.kind == ManifestMarker::Kind::Transaction) {
    return fmt::format("the change {} did not finish", QuotedOperation(m.Operation));
  }
  return std::string(core::TrimSpace(content));
}

}  // namespace

void Manifest::load() {
  std::lock_guard lock(mu_);
  const std::string marker = safetyPathLocked();
  auto readMarker = [&]() -> bool {
    auto health = ops_.readFile(marker);
    if (health) {
      markerOnly_ = !loadErr_;
      loadErr_ = core::Errorf("manifest reconciliation is blocked by {}: {}", marker, markerShown(*health));
      return true;
    }
    if (!health.error().Is(core::ErrNotExist)) {
      loadErr_ = core::Errorf("read manifest health marker {}: {}", marker, health.error());
      return true;
    }
    return false;
  };

  // A batch's marker: its journal lines were appended without a flush.
  if (auto pending = ops_.readFile(marker)) {
    ManifestMarker m = ParseManifestMarker(*pending);
    batchTail_ = m.kind == ManifestMarker::Kind::Transaction && m.Operation.starts_with(ImportBatchOperation);
  }
  auto raw = ops_.readFile(path_);
  if (!raw) {
    if (raw.error().Is(core::ErrNotExist)) {
      // A journal without its manifest.json continues nothing, but what it
      // names still guards the first fold.
      replayJournalLocked();
      if (loadErr_) return;
      readMarker();
      return;
    }
    loadErr_ = core::Errorf("read manifest {}: {}", path_, raw.error());
    return;
  }
  // An existing file keeps its owner's permission; group and others lose
  // theirs (the library's titles and paths are the person's alone).
  if (auto info = ops_.stat(path_); info && (info->Perm() & 0700) != 0) mode_ = info->Perm() & 0700;

  // Two passes read the same bytes: the top level for a null schema version
  // (which the typed decoding would read as 0) and the typed records. They
  // do not depend on each other, so a large file has them run side by side;
  // their verdicts are taken in the same order either way.
  topLevelProbe top;
  manifestDisk disk;
  core::Error probeErr;
  core::Error diskErr;
  if (raw->size() >= parallelDecodeBytes) {
    std::jthread probe([&] { probeErr = core::json::Unmarshal(*raw, top); });
    diskErr = core::json::Unmarshal(*raw, disk);
  } else {
    probeErr = core::json::Unmarshal(*raw, top);
    if (!probeErr) diskErr = core::json::Unmarshal(*raw, disk);
  }
  if (probeErr) {
    markUnsafe(core::Errorf("manifest JSON is corrupt: {}", probeErr), *raw);
    return;
  }
  if (top.schemaVersion && core::TrimSpace(*top.schemaVersion) == "null") {
    markUnsafe(core::NewError("manifest schema version must be an integer, not null"), *raw);
    return;
  }
  if (diskErr) {
    markUnsafe(core::Errorf("manifest JSON is corrupt: {}", diskErr), *raw);
    return;
  }
  if (disk.SchemaVersion > manifestSchemaVersion || disk.SchemaVersion < 0) {
    loadErr_ = core::Errorf("manifest schema version {} is unsupported; {} was not changed", disk.SchemaVersion, path_);
    return;
  }
  if (!disk.Docs) {
    markUnsafe(core::NewError("manifest JSON has no documents map"), *raw);
    return;
  }
  for (const auto& [key, rec] : *disk.Docs) {
    if (core::TrimSpace(key).empty() || core::TrimSpace(rec.DocID).empty() || key != rec.DocID) {
      markUnsafe(core::Errorf("manifest record {} has an invalid document identity", core::Quote(key)), *raw);
      return;
    }
  }
  auto docs = std::make_shared<DocMap>(std::move(*disk.Docs));
  docs_ = docs;
  diskManifestHash_ = core::SHA256Hex(*raw);
  diskManifestBytes_ = raw->size();
  replayJournalLocked();
  if (loadErr_) return;
  if (readMarker()) return;

  // Records of older versions are normalised and the file rewritten once.
  // The map is not shared yet, so it is changed in place.
  bool changed = false;
  for (auto& [key, rec] : *docs) {
    if (isNormalized(rec)) continue;
    rec.normalize();
    changed = true;
  }
  if (!changed && disk.SchemaVersion == manifestSchemaVersion) return;
  disk.Docs.reset();
  encodedValid_ = false;
  if (core::Error err = foldLocked({})) loadErr_ = core::Errorf("migrate manifest safely: {}", err);
}

void Manifest::markUnsafe(core::Error cause, std::string_view raw) {
  docs_ = std::make_shared<DocMap>();
  auto copy = persist::quarantineCopy(path_, raw, ops_);
  if (copy) {
    loadErr_ = core::Errorf("{}; original preserved at {} and copied to {}", cause, path_, *copy);
  } else {
    loadErr_ =
        core::Errorf("{}; original preserved at {} (recovery copy failed: {})", cause, path_, copy.error().message());
  }
}

// ---------------------------------------------------------------------------
// Health and transactions

std::string Manifest::safetyPathLocked() const {
  if (core::TrimSpace(healthPath_).empty()) return path_ + ".unhealthy";
  return healthPath_;
}

std::string Manifest::SafetyPath() const {
  std::lock_guard lock(mu_);
  return safetyPathLocked();
}

core::Error Manifest::PersistenceError() const {
  std::lock_guard lock(mu_);
  return loadErr_;
}

void Manifest::setUnhealthyLocked(core::Error err) {
  if (!err) return;
  loadErr_ = loadErr_ ? core::Join(loadErr_, err) : err;
}

void Manifest::markPersistenceUnhealthyLocked(core::Error err) {
  if (!err) return;
  setUnhealthyLocked(err);
  // The health record replaces a batch's marker, after which a damaged
  // journal line no longer reads as one of the batch's: its lines are
  // flushed first.
  if (unflushedLines_ > 0 && journal_) {
    if (core::Error serr = journal_->Sync()) {
      loadErr_ = core::Join(loadErr_, core::Errorf("flush manifest journal of the import batch: {}", serr));
    } else {
      unflushedLines_ = 0;
    }
  }
  manifestHealthDisk health{core::Now().UTC(), err.message()};
  if (core::Error werr = persist::WriteJSON(safetyPathLocked(), health, 0600, ops_)) {
    loadErr_ = core::Join(loadErr_, core::Errorf("persist manifest health marker: {}", werr));
  }
}

void Manifest::MarkPersistenceUnhealthy(core::Error err) {
  std::lock_guard lock(mu_);
  markPersistenceUnhealthyLocked(std::move(err));
}

core::Result<std::string> Manifest::BeginCrossStoreTransaction(std::string_view operation) {
  std::lock_guard lock(mu_);
  return beginLocked(operation, false);
}

core::Result<std::string> Manifest::BeginBatchTransaction(std::string_view operation) {
  std::lock_guard lock(mu_);
  return beginLocked(operation, true);
}

core::Result<std::string> Manifest::beginLocked(std::string_view operation, bool batch) {
  if (loadErr_) return std::unexpected(core::Errorf("manifest persistence is unhealthy: {}", loadErr_));
  if (!activeToken_.empty())
    return std::unexpected(core::NewError("manifest cross-store transaction is already active"));
  const std::string marker = safetyPathLocked();
  auto existing = ops_.readFile(marker);
  if (existing) {
    core::Error err = core::Errorf("manifest reconciliation is blocked by existing safety marker {}: {}", marker,
                                   markerShown(*existing));
    setUnhealthyLocked(err);
    return std::unexpected(err);
  }
  if (!existing.error().Is(core::ErrNotExist)) {
    core::Error err = core::Errorf("check manifest safety marker {}: {}", marker, existing.error());
    setUnhealthyLocked(err);
    return std::unexpected(err);
  }
  auto token = core::NewID();
  if (!token) return std::unexpected(core::Errorf("create manifest transaction token: {}", token.error()));
  manifestTransactionDisk record{manifestSchemaVersion, "pending", *token, std::string(core::TrimSpace(operation)),
                                 core::Now().UTC()};
  if (core::Error err = persist::CreateJSONExclusive(marker, record, 0600, ops_)) {
    if (persist::IsCommitted(err)) {
      setUnhealthyLocked(core::Errorf("manifest transaction marker committed with uncertain durability: {}", err));
    }
    return std::unexpected(core::Errorf("arm manifest cross-store transaction: {}", err));
  }
  activeToken_ = *token;
  batch_ = batch;
  return *token;
}

core::Error Manifest::FinishCrossStoreTransaction(std::string_view token) {
  std::lock_guard lock(mu_);
  if (loadErr_) {
    return core::Errorf(
        "manifest transaction cannot be cleared while persistence is unhealthy; safety marker retained: {}", loadErr_);
  }
  auto fail = [&](core::Error err) {
    setUnhealthyLocked(err);
    return err;
  };
  if (token.empty() || activeToken_.empty() || token != activeToken_) {
    return fail(core::NewError("manifest transaction token mismatch; safety marker retained"));
  }
  // The batch's changes are durable before its marker goes.
  if (core::Error err = flushBatchLocked()) return err;
  const std::string marker = safetyPathLocked();
  auto raw = ops_.readFile(marker);
  if (!raw) return fail(core::Errorf("read active manifest transaction marker: {}", raw.error()));
  manifestTransactionDisk record;
  core::Error decodeErr = core::json::Unmarshal(*raw, record);
  if (decodeErr || record.State != "pending" || record.Token != token) {
    core::Error mismatch =
        core::NewError("active manifest transaction marker does not match owner token; marker retained");
    return fail(decodeErr ? core::Join(mismatch, decodeErr) : mismatch);
  }
  if (core::Error err = persist::removeDurable(marker, ops_)) {
    return fail(core::Errorf("finish manifest transaction; safety marker retained: {}", err));
  }
  activeToken_.clear();
  batch_ = false;
  return {};
}

void Manifest::RetainTransaction(core::Error err) {
  std::lock_guard lock(mu_);
  if (!err) return;
  setUnhealthyLocked(core::Errorf("cross-store transaction retained for recovery: {}", err));
}

core::Error Manifest::flushBatchLocked() {
  if (unflushedLines_ == 0) return {};
  core::Error err = journal_ ? journal_->Sync() : core::NewError("the journal is no longer open");
  if (err) {
    // The lines may or may not be on disk: only the repair can tell (a
    // second flush would prove nothing).
    unflushedLines_ = 0;
    markPersistenceUnhealthyLocked(core::Errorf("flush manifest journal of the import batch: {}", err));
    return loadErr_;
  }
  unflushedLines_ = 0;
  return {};
}

core::Error Manifest::FlushBatch() {
  std::lock_guard lock(mu_);
  return flushBatchLocked();
}

// ---------------------------------------------------------------------------
// The journal

namespace {

constexpr int journalVersion = 1;
constexpr size_t journalMinLimit = size_t{1} << 20;
constexpr size_t checksumDigits = 16;

// One journal line: the first 16 hex digits of the SHA-256 of the JSON text,
// a space, the JSON text (compact, so it holds no raw line break), "\n".
std::string journalLine(std::string_view json) {
  std::string line = core::SHA256Hex(json).substr(0, checksumDigits);
  line.reserve(checksumDigits + json.size() + 2);
  line += ' ';
  line += json;
  line += '\n';
  return line;
}

// The JSON text of a line (without its "\n"), or nullopt when its checksum
// does not match.
std::optional<std::string_view> checkedJSON(std::string_view line) {
  if (line.size() < checksumDigits + 1 || line[checksumDigits] != ' ') return std::nullopt;
  std::string_view json = line.substr(checksumDigits + 1);
  if (core::SHA256Hex(json).substr(0, checksumDigits) != line.substr(0, checksumDigits)) return std::nullopt;
  return json;
}

core::Result<std::string> headerLine(const std::string& manifestHash) {
  auto json = core::json::Marshal(journalHeader{journalVersion, manifestHash});
  if (!json) return std::unexpected(json.error());
  return journalLine(*json);
}

}  // namespace

void Manifest::replayJournalLocked() {
  auto raw = ops_.readFile(journalPath_);
  if (!raw) {
    if (!raw.error().Is(core::ErrNotExist)) {
      loadErr_ = core::Errorf("read manifest journal {}: {}", journalPath_, raw.error());
    }
    return;
  }
  // Whole lines end in "\n"; what follows the last one is a line whose
  // append never finished.
  std::vector<std::string_view> lines;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  const bool tornTail = !rest.empty();
  auto corrupt = [&](size_t lineNo, const std::string& cause) {
    docs_ = std::make_shared<DocMap>();
    core::Error err = core::Errorf("manifest journal line {} is corrupt: {}", lineNo, cause);
    auto copy = persist::quarantineCopy(journalPath_, *raw, ops_);
    if (copy) {
      loadErr_ = core::Errorf("{}; original preserved at {} and copied to {}", err, journalPath_, *copy);
    } else {
      loadErr_ = core::Errorf("{}; original preserved at {} (recovery copy failed: {})", err, journalPath_,
                              copy.error().message());
    }
  };
  // The header is written whole by an atomic replacement, so a damaged one
  // is damage, not a torn append.
  journalHeader header;
  std::optional<std::string_view> headerJSON = lines.empty() ? std::nullopt : checkedJSON(lines[0]);
  if (!headerJSON) return corrupt(1, "bad checksum or torn header");
  if (core::Error err = core::json::Unmarshal(*headerJSON, header)) return corrupt(1, err.message());
  if (header.JournalVersion != journalVersion) {
    loadErr_ = core::Errorf("manifest journal version {} is unsupported; {} was not changed", header.JournalVersion,
                            journalPath_);
    return;
  }
  diskJournalBase_ = header.ManifestSHA256;
  // A journal of other manifest bytes (a restore, a copy by hand, a fold
  // whose new journal never became durable) has nothing to add.
  if (header.ManifestSHA256.empty() || header.ManifestSHA256 != diskManifestHash_) return;

  DocMap& docs = *docs_;
  size_t applied = 0;
  bool droppedLast = tornTail;
  for (size_t i = 1; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size() && !tornTail;
    std::optional<std::string_view> json = checkedJSON(lines[i]);
    journalChange change;
    core::Error err;
    if (!json) {
      err = core::NewError("bad checksum");
    } else {
      err = core::json::Unmarshal(*json, change);
      for (const DocRecord& r : change.Put) {
        if (!err && core::TrimSpace(r.DocID).empty()) err = core::NewError("a record has a blank document id");
      }
    }
    if (err) {
      // The last line of a journal may be one whose flush a crash cut short;
      // its commit never returned, so dropping it loses nothing promised.
      // Under a batch's marker any line may be one whose flush never came.
      if (last || batchTail_) {
        droppedLast = true;
        break;
      }
      return corrupt(i + 1, err.message());
    }
    for (DocRecord& r : change.Put) docs.insert_or_assign(r.DocID, std::move(r));
    for (const std::string& id : change.Remove) docs.erase(id);
    ++applied;
  }
  journalLines_ = applied;
  journalTornTail_ = droppedLast;
  journalBytes_ = raw->size();
  // Appending after a dropped line would bury it mid-journal; the next
  // commit folds instead.
  journalUsable_ = !droppedLast;
}

void Manifest::dropJournalHandleLocked() {
  if (journal_) (void)journal_->Close();
  journal_.reset();
}

size_t Manifest::journalLimitLocked() const {
  if (journalLimit_ > 0) return journalLimit_;
  return std::max(journalMinLimit, diskManifestBytes_ / 4);
}

core::Error Manifest::appendLocked(std::string_view line) {
  if (!journal_) {
    auto opened = ops_.openAppend(journalPath_);
    if (!opened) return core::Errorf("open manifest journal: {}", opened.error());
    journal_ = std::move(*opened);
  }
  if (core::Error err = journal_->Write(line)) return core::Errorf("append manifest journal: {}", err);
  // A batch flushes its lines once, at its end.
  if (batch_ && !activeToken_.empty()) {
    ++unflushedLines_;
    return {};
  }
  // Once written the line may reach the disk whatever the flush reports.
  if (core::Error err = journal_->Sync()) {
    return core::NewTypedError(persist::committedError{err}, core::Errorf("sync manifest journal: {}", err).message(),
                               {err});
  }
  return {};
}

// ---------------------------------------------------------------------------
// Changes

namespace {

// One member of the "docs" object of manifest.json, as the indented encoding
// of the whole file writes it: the quoted id, ": ", and the record with its
// lines indented for depth 2 (the first line unindented).
core::Result<std::string> encodeDocMember(const std::string& id, const DocRecord& rec) {
  auto key = core::json::Marshal(id);
  if (!key) return std::unexpected(key.error());
  auto value = core::json::MarshalIndent(rec, "    ", "  ");
  if (!value) return std::unexpected(value.error());
  std::string out = std::move(*key);
  out += ": ";
  out += *value;
  return out;
}

}  // namespace

core::Result<std::string> Manifest::encodeLocked(const DocChanges& changes,
                                                 std::map<std::string, std::string>& fresh) {
  // The file is the indented encoding of {"schema_version", "docs"}; it is
  // assembled from each record's own encoding, kept for the records this
  // write does not change. Any encoding failure reports the whole-map
  // encoding's error.
  auto whole = [&]() -> core::Result<std::string> {
    encoded_.clear();
    encodedValid_ = false;
    DocMap next = *docs_;
    for (const auto& [id, rec] : changes) {
      if (rec) {
        next.insert_or_assign(id, *rec);
      } else {
        next.erase(id);
      }
    }
    return core::json::MarshalIndent(manifestView{&next}, "", "  ");
  };
  if (!encodedValid_) {
    encoded_.clear();
    for (const auto& [id, rec] : *docs_) {
      auto member = encodeDocMember(id, rec);
      if (!member) return whole();
      encoded_.emplace(id, std::move(*member));
    }
    encodedValid_ = true;
  }
  size_t size = 64;
  for (const auto& [id, rec] : changes) {
    if (!rec) continue;
    auto member = encodeDocMember(id, *rec);
    if (!member) return whole();
    size += member->size() + 6;
    fresh.insert_or_assign(id, std::move(*member));
  }
  for (const auto& [id, member] : encoded_) size += member.size() + 6;

  // The members in id order: the kept ones with the changes merged in.
  std::string bytes;
  bytes.reserve(size);
  bytes += fmt::format("{{\n  \"schema_version\": {},\n  \"docs\": {{", manifestSchemaVersion);
  bool first = true;
  auto append = [&](const std::string& member) {
    bytes += first ? "\n    " : ",\n    ";
    first = false;
    bytes += member;
  };
  auto kept = encoded_.begin();
  auto change = changes.begin();
  while (kept != encoded_.end() || change != changes.end()) {
    if (change == changes.end() || (kept != encoded_.end() && kept->first < change->first)) {
      append(kept->second);
      ++kept;
      continue;
    }
    if (kept != encoded_.end() && kept->first == change->first) ++kept;
    if (change->second) append(fresh.at(change->first));
    ++change;
  }
  bytes += first ? "}" : "\n  }";
  bytes += "\n}";
  return bytes;
}

void Manifest::applyLocked(DocChanges& changes, std::map<std::string, std::string>* fresh) {
  if (!changes.empty()) {
    records_.reset();
    ++generation_;
  }
  for (auto& [id, rec] : changes) {
    if (byHashValid_) {
      if (auto old = docs_->find(id); old != docs_->end()) {
        auto ids = byHash_.find(old->second.Hash);
        if (ids != byHash_.end()) {
          ids->second.erase(id);
          if (ids->second.empty()) byHash_.erase(ids);
        }
      }
      if (rec) byHash_[rec->Hash].insert(id);
    }
    if (readIndexValid_) {
      if (auto old = docs_->find(id); old != docs_->end()) indexReadLocked(id, old->second, false);
      if (rec) indexReadLocked(id, *rec, true);
    }
    if (rec) {
      if (encodedValid_) {
        auto it = fresh ? fresh->find(id) : std::map<std::string, std::string>::iterator{};
        if (fresh && it != fresh->end()) {
          encoded_.insert_or_assign(id, std::move(it->second));
        } else if (auto member = encodeDocMember(id, *rec)) {
          encoded_.insert_or_assign(id, std::move(*member));
        } else {
          encodedValid_ = false;
          encoded_.clear();
        }
      }
      docs_->insert_or_assign(id, std::move(*rec));
    } else {
      docs_->erase(id);
      encoded_.erase(id);
    }
  }
}

core::Error Manifest::foldLocked(DocChanges changes) {
  std::map<std::string, std::string> fresh;
  auto bytes = encodeLocked(changes, fresh);
  if (!bytes) return bytes.error();
  const std::string hash = core::SHA256Hex(*bytes);
  auto header = headerLine(hash);
  if (!header) return header.error();
  dropJournalHandleLocked();
  const bool writeManifest = hash != diskManifestHash_;
  if (writeManifest) {
    // A journal left by an earlier failed fold or a restore names other
    // bytes and adds nothing; should it name exactly these bytes it would be
    // replayed over them, so it is emptied first.
    if (!diskJournalBase_.empty() && diskJournalBase_ == hash) {
      auto neutral = headerLine("");
      if (!neutral) return neutral.error();
      if (core::Error err = persist::writeFile(journalPath_, *neutral, 0600, ops_)) {
        if (persist::IsCommitted(err)) {
          journalUsable_ = false;
          diskJournalBase_.clear();
        }
        return err;
      }
      diskJournalBase_.clear();
      journalUsable_ = false;
    }
    if (core::Error err = persist::writeFile(path_, *bytes, mode_, ops_)) {
      if (persist::IsCommitted(err)) {
        // The new file is in place, its name perhaps not yet durable: the
        // journal no longer continues it.
        diskManifestHash_ = hash;
        diskManifestBytes_ = bytes->size();
        journalUsable_ = false;
        journalLines_ = 0;
        journalTornTail_ = false;
      }
      return err;
    }
    diskManifestHash_ = hash;
    diskManifestBytes_ = bytes->size();
    // From here the changes are durable (a batch's unflushed lines among
    // them): the old journal names other bytes.
    unflushedLines_ = 0;
    journalUsable_ = false;
    journalLines_ = 0;
    journalTornTail_ = false;
    applyLocked(changes, &fresh);
  }
  core::Error err = persist::writeFile(journalPath_, *header, 0600, ops_);
  if (err && !persist::IsCommitted(err)) {
    // manifest.json already holds everything; the next commit folds again.
    if (writeManifest) return {};
    return err;
  }
  diskJournalBase_ = hash;
  journalLines_ = 0;
  journalTornTail_ = false;
  journalBytes_ = header->size();
  // A journal whose name may not be durable takes no appends.
  journalUsable_ = !err;
  if (!writeManifest) {
    // Only the new journal carries this change (it empties the old one),
    // and a power loss may yet bring the old one back.
    if (err) return err;
    applyLocked(changes, &fresh);
    // manifest.json already held what the old journal's lines added.
    unflushedLines_ = 0;
  }
  return {};
}

core::Error Manifest::commitLocked(DocChanges changes) {
  if (loadErr_) return core::Errorf("manifest persistence is unhealthy: {}", loadErr_);
  journalChange change;
  for (const auto& [id, rec] : changes) {
    if (rec) {
      change.Put.push_back(*rec);
    } else {
      change.Remove.push_back(id);
    }
  }
  auto json = core::json::Marshal(change);
  if (!json) return json.error();
  const std::string line = journalLine(*json);
  if (!journalUsable_ || journalBytes_ + line.size() > journalLimitLocked()) return foldLocked(std::move(changes));
  if (core::Error err = appendLocked(line)) {
    // The journal may now end in a torn line: nothing more is appended to it.
    journalUsable_ = false;
    journalTornTail_ = true;
    dropJournalHandleLocked();
    return err;
  }
  journalBytes_ += line.size();
  ++journalLines_;
  applyLocked(changes, nullptr);
  return {};
}

core::Error Manifest::Fold() {
  std::lock_guard lock(mu_);
  if (journalLines_ == 0 && !journalTornTail_) return {};
  if (loadErr_) return core::Errorf("fold manifest journal: manifest persistence is unhealthy: {}", loadErr_);
  if (core::Error err = foldLocked({})) return core::Errorf("fold manifest journal: {}", err);
  return {};
}

core::Error Manifest::Record(DocRecord r) {
  std::vector<DocRecord> one;
  one.push_back(std::move(r));
  return RecordMany(std::move(one));
}

core::Error Manifest::RecordMany(std::vector<DocRecord> records) {
  std::lock_guard lock(mu_);
  DocChanges changes;
  for (DocRecord& r : records) {
    r.normalize();
    std::string id = r.DocID;
    changes.insert_or_assign(std::move(id), std::move(r));
  }
  if (core::Error err = commitLocked(std::move(changes))) return core::Errorf("save manifest records: {}", err);
  return {};
}

core::Error Manifest::Remove(const std::string& docID) { return RemoveMany({docID}); }

core::Error Manifest::RemoveMany(const std::vector<std::string>& docIDs) {
  std::lock_guard lock(mu_);
  DocChanges changes;
  for (const std::string& id : docIDs) changes.insert_or_assign(id, std::nullopt);
  if (core::Error err = commitLocked(std::move(changes))) return core::Errorf("save manifest removal: {}", err);
  return {};
}

bool Manifest::BlockedOnlyByMarker() const {
  std::lock_guard lock(mu_);
  return markerOnly_;
}

core::Error Manifest::RemoveUnderMarker(const std::vector<std::string>& docIDs) {
  std::lock_guard lock(mu_);
  if (!markerOnly_) {
    return core::Errorf("manifest is unhealthy beyond its safety marker: {}",
                        loadErr_ ? loadErr_ : core::NewError("no safety marker was loaded"));
  }
  DocChanges changes;
  for (const std::string& id : docIDs) changes.insert_or_assign(id, std::nullopt);
  // The commit refuses while unhealthy; the marker's error is set aside for
  // this one write and put back whatever happens.
  core::Error kept = std::exchange(loadErr_, core::Error{});
  core::Error err = commitLocked(std::move(changes));
  loadErr_ = loadErr_ ? core::Join(kept, loadErr_) : kept;
  if (err) {
    markerOnly_ = false;
    return core::Errorf("save manifest removal: {}", err);
  }
  return {};
}

core::Error Manifest::FoldUnderMarker() {
  std::lock_guard lock(mu_);
  if (!markerOnly_) {
    return core::Errorf("fold manifest journal: manifest is unhealthy beyond its safety marker: {}",
                        loadErr_ ? loadErr_ : core::NewError("no safety marker was loaded"));
  }
  if (!journalTornTail_) return {};
  // The fold refuses nothing itself; the marker's error is set aside for
  // this one write and put back whatever happens.
  core::Error kept = std::exchange(loadErr_, core::Error{});
  core::Error err = foldLocked({});
  loadErr_ = loadErr_ ? core::Join(kept, loadErr_) : kept;
  if (err) {
    markerOnly_ = false;
    return core::Errorf("fold manifest journal: {}", err);
  }
  return {};
}

ManifestMarker ParseManifestMarker(std::string_view content) {
  ManifestMarker out;
  core::json::Value v;
  if (core::json::Unmarshal(content, v)) {
    // The exclusive creation writes the record after making the file, so a
    // crash in between leaves it empty or cut short.
    const std::string_view body = core::TrimSpace(content);
    if (body.empty() || body.front() == '{') out.kind = ManifestMarker::Kind::Torn;
    return out;
  }
  if (!v.IsObject()) return out;
  std::set<std::string> keys;
  for (const auto& [k, _] : v.Fields()) keys.insert(k);
  if (keys == std::set<std::string>{"schema_version", "state", "token", "operation", "recorded_at"}) {
    manifestTransactionDisk tx;
    if (core::json::Unmarshal(content, tx)) return out;
    if (tx.SchemaVersion != 1 || tx.State != "pending" || tx.Token.empty()) return out;
    out.kind = ManifestMarker::Kind::Transaction;
    out.Operation = std::string(core::TrimSpace(tx.Operation));
    out.Token = tx.Token;
    out.RecordedAt = tx.RecordedAt;
    return out;
  }
  if (keys == std::set<std::string>{"unsafe_at", "reason"}) {
    manifestHealthDisk h;
    if (core::json::Unmarshal(content, h)) return out;
    out.kind = ManifestMarker::Kind::Health;
    out.Reason = h.Reason;
  }
  return out;
}

std::string QuotedOperation(std::string_view op) {
  constexpr size_t shownIDs = 3;
  for (std::string_view prefix : {ImportBatchOperation, RemoveOperation}) {
    if (!op.starts_with(prefix)) continue;
    std::vector<std::string_view> ids, choices;
    for (std::string_view f : core::Fields(op.substr(prefix.size()))) {
      (f == ImportWithoutSummary || f == ImportWithoutAnalysis ? choices : ids).push_back(f);
    }
    if (ids.size() <= shownIDs + 1) break;
    std::string head(prefix);
    for (size_t i = 0; i < shownIDs; ++i) head += " " + std::string(ids[i]);
    for (std::string_view c : choices) head += " " + std::string(c);
    return fmt::format("{} and {} more ({} documents)", core::Quote(head), ids.size() - shownIDs, ids.size());
  }
  return core::Quote(op);
}

std::string RestoreOperationFor(const RestoreTarget& target) {
  return fmt::format("{}{} {} {} {}", RestoreOperation, target.size, target.digest, target.saved, target.archive);
}

std::optional<RestoreTarget> ParseRestoreOperation(std::string_view operation) {
  if (!operation.starts_with(RestoreOperation)) return std::nullopt;
  std::string_view rest = operation.substr(RestoreOperation.size());
  auto word = [&rest]() -> std::string_view {
    const size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return {};
    std::string_view w = rest.substr(0, sp);
    rest.remove_prefix(sp + 1);
    return w;
  };
  RestoreTarget t;
  const std::string_view size = word(), digest = word(), saved = word();
  if (size.empty() || digest.size() != 64 || !saved.starts_with("pre-restore-") || rest.empty() ||
      rest.front() != '/')
    return std::nullopt;
  for (char c : size) {
    if (c < '0' || c > '9' || t.size > (int64_t{1} << 56)) return std::nullopt;
    t.size = t.size * 10 + (c - '0');
  }
  t.digest = std::string(digest);
  t.saved = std::string(saved);
  t.archive = std::string(rest);
  return t;
}

core::Error WriteTransactionMarker(const std::string& dataDir, std::string_view operation) {
  auto token = core::NewID();
  if (!token) return core::Errorf("create manifest transaction token: {}", token.error());
  const manifestTransactionDisk record{manifestSchemaVersion, "pending", *token,
                                       std::string(core::TrimSpace(operation)), core::Now().UTC()};
  return persist::WriteJSON(core::filepath::Join(dataDir, "manifest.json.unhealthy"), record, 0600);
}

core::Error WriteHealthMarker(const std::string& dataDir, std::string_view reason, const persist::fileOps& ops) {
  const manifestHealthDisk health{core::Now().UTC(), std::string(core::TrimSpace(reason))};
  return persist::WriteJSON(core::filepath::Join(dataDir, "manifest.json.unhealthy"), health, 0600,
                            persist::withOSDefaults(ops));
}

// ---------------------------------------------------------------------------
// Reads

bool Manifest::NeedsIndexing(std::string_view origin, std::string_view hash) const {
  const std::string id = DocIDFor(origin);
  std::lock_guard lock(mu_);
  auto it = docs_->find(id);
  return it == docs_->end() || it->second.Hash != hash;
}

std::optional<DocRecord> Manifest::FindDuplicateByHash(std::string_view hash, std::string_view excludeDocID) const {
  std::string_view want = core::TrimSpace(hash);
  if (want.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!byHashValid_) {
    byHash_.clear();
    for (const auto& [key, rec] : *docs_) byHash_[rec.Hash].insert(key);
    byHashValid_ = true;
  }
  auto ids = byHash_.find(std::string(want));
  if (ids == byHash_.end()) return std::nullopt;
  const DocRecord* best = nullptr;
  for (const std::string& key : ids->second) {
    if (key == excludeDocID) continue;
    auto it = docs_->find(key);
    if (it == docs_->end()) continue;
    const DocRecord& rec = it->second;
    if (!best || rec.IndexedAt.Before(best->IndexedAt) ||
        (rec.IndexedAt.Equal(best->IndexedAt) && rec.DocID < best->DocID)) {
      best = &rec;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<DocRecord> Manifest::Get(std::string_view docID) const {
  std::lock_guard lock(mu_);
  auto it = docs_->find(std::string(docID));
  if (it == docs_->end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Manifest::DistinctSystems() const {
  std::lock_guard lock(mu_);
  std::set<std::string> names;
  for (const auto& [_, rec] : *docs_) {
    std::string name = rec.PerspectiveName();
    if (!name.empty()) names.insert(std::move(name));
  }
  return {names.begin(), names.end()};
}

std::vector<DocRecord> Manifest::List() const { return ListWhere(nullptr); }

uint64_t Manifest::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::shared_ptr<const std::vector<DocRecord>> Manifest::Records() const {
  std::lock_guard lock(mu_);
  if (!records_) records_ = std::make_shared<const std::vector<DocRecord>>(listLocked(nullptr));
  return records_;
}

void Manifest::indexReadLocked(const std::string& id, const DocRecord& r, bool add) const {
  if (r.Chunks <= 0) return;
  passages_ += add ? r.Chunks : -r.Chunks;
  ReadKey key{-r.Chunks, -r.IndexedAt.Unix(), -int64_t{r.IndexedAt.Nanosecond()}, id};
  if (add) {
    mostRead_.insert(std::move(key));
  } else {
    mostRead_.erase(key);
  }
}

void Manifest::buildReadIndexLocked() const {
  if (readIndexValid_) return;
  mostRead_.clear();
  passages_ = 0;
  for (const auto& [id, rec] : *docs_) indexReadLocked(id, rec, true);
  readIndexValid_ = true;
}

Manifest::Totals Manifest::Summary() const {
  std::lock_guard lock(mu_);
  buildReadIndexLocked();
  return Totals{static_cast<int64_t>(docs_->size()), passages_, generation_};
}

uint64_t Manifest::VisitMostRead(const std::function<bool(const DocRecord&)>& visit) const {
  std::lock_guard lock(mu_);
  buildReadIndexLocked();
  for (const auto& key : mostRead_) {
    auto it = docs_->find(std::get<3>(key));
    if (it == docs_->end()) continue;
    if (!visit(it->second)) break;
  }
  return generation_;
}

uint64_t Manifest::Visit(const std::function<void(const DocRecord&)>& visit) const {
  std::lock_guard lock(mu_);
  for (const auto& [_, rec] : *docs_) visit(rec);
  return generation_;
}

std::vector<DocRecord> Manifest::ListWhere(const std::function<bool(const DocRecord&)>& keep) const {
  std::lock_guard lock(mu_);
  return listLocked(keep);
}

std::vector<DocRecord> Manifest::listLocked(const std::function<bool(const DocRecord&)>& keep) const {
  // The order is found over addresses, so that no record is moved by the
  // sort; records indexed at the same instant keep their id order. The
  // stored records are normalised already.
  std::vector<const DocRecord*> order;
  if (!keep) order.reserve(docs_->size());
  for (const auto& [_, rec] : *docs_) {
    if (!keep || keep(rec)) order.push_back(&rec);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const DocRecord* a, const DocRecord* b) { return a->IndexedAt.After(b->IndexedAt); });
  std::vector<DocRecord> out;
  out.reserve(order.size());
  for (const DocRecord* rec : order) out.push_back(*rec);
  return out;
}

std::string DocRecord::Kind() const { return sources::sourceKind(SourceType, Origin, DisplayOrigin); }

std::map<std::string, std::string> Manifest::Hashes() const {
  std::map<std::string, std::string> out;
  std::lock_guard lock(mu_);
  // The records are in id order, so each insertion goes at the end.
  for (const auto& [id, rec] : *docs_) out.emplace_hint(out.end(), id, rec.Hash);
  return out;
}

}  // namespace vemo::indexer
