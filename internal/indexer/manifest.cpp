#include "internal/indexer/manifest.h"

#include <algorithm>
#include <optional>
#include <set>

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
struct Record<vemo::indexer::manifestHealthDisk> {
  using T = vemo::indexer::manifestHealthDisk;
  static constexpr std::string_view Name = "manifestHealthDisk";
  static auto Fields() { return std::tuple{Field("unsafe_at", &T::UnsafeAt), Field("reason", &T::Reason)}; }
};
}  // namespace vemo::core::json

namespace vemo::indexer {

namespace {

std::string collapseSpace(std::string_view s) { return core::JoinStrings(core::Fields(s), " "); }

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
  m->ops_ = persist::withOSDefaults(std::move(ops));
  // Temporary files of writers killed mid-write. The manifest is loaded once
  // at start, before anything can write it, so none of them is live.
  (void)persist::RemoveStaleTemps(dataDir, {"manifest.json", "manifest.json.unhealthy"});
  m->load();
  return m;
}

void Manifest::SetFileOps(persist::fileOps ops) {
  persist::fileOps filled = persist::withOSDefaults(std::move(ops));
  std::lock_guard lock(mu_);
  ops_ = std::move(filled);
}

void Manifest::load() {
  std::lock_guard lock(mu_);
  const std::string marker = safetyPathLocked();
  auto readMarker = [&]() -> bool {
    auto health = ops_.readFile(marker);
    if (health) {
      loadErr_ = core::Errorf("manifest reconciliation is blocked by {}: {}", marker, core::TrimSpace(*health));
      return true;
    }
    if (!health.error().Is(core::ErrNotExist)) {
      loadErr_ = core::Errorf("read manifest health marker {}: {}", marker, health.error());
      return true;
    }
    return false;
  };

  auto raw = ops_.readFile(path_);
  if (!raw) {
    if (raw.error().Is(core::ErrNotExist)) {
      readMarker();
      return;
    }
    loadErr_ = core::Errorf("read manifest {}: {}", path_, raw.error());
    return;
  }
  if (auto info = ops_.stat(path_); info && (info->Perm() & 0777) != 0) mode_ = info->Perm() & 0777;

  topLevelProbe top;
  if (core::Error err = core::json::Unmarshal(*raw, top)) {
    markUnsafe(core::Errorf("manifest JSON is corrupt: {}", err), *raw);
    return;
  }
  if (top.schemaVersion && core::TrimSpace(*top.schemaVersion) == "null") {
    markUnsafe(core::NewError("manifest schema version must be an integer, not null"), *raw);
    return;
  }
  manifestDisk disk;
  if (core::Error err = core::json::Unmarshal(*raw, disk)) {
    markUnsafe(core::Errorf("manifest JSON is corrupt: {}", err), *raw);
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
  if (core::Error err = persist::WriteJSON(path_, manifestView{docs.get()}, mode_, ops_)) {
    loadErr_ = core::Errorf("migrate manifest safely: {}", err);
  }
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
  if (loadErr_) return std::unexpected(core::Errorf("manifest persistence is unhealthy: {}", loadErr_));
  if (!activeToken_.empty())
    return std::unexpected(core::NewError("manifest cross-store transaction is already active"));
  const std::string marker = safetyPathLocked();
  auto existing = ops_.readFile(marker);
  if (existing) {
    core::Error err = core::Errorf("manifest reconciliation is blocked by existing safety marker {}: {}", marker,
                                   core::TrimSpace(*existing));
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

core::Error Manifest::commitLocked(DocChanges changes) {
  if (loadErr_) return core::Errorf("manifest persistence is unhealthy: {}", loadErr_);
  // The file is the indented encoding of {"schema_version", "docs"}; it is
  // assembled from each record's own encoding, kept for the records this
  // write does not change. Any encoding failure takes the whole-file
  // encoding, whose error the caller reports.
  auto literal = [&]() -> core::Error {
    encoded_.clear();
    encodedValid_ = false;
    DocMap next = *docs_;
    for (auto& [id, rec] : changes) {
      if (rec) {
        next.insert_or_assign(id, std::move(*rec));
      } else {
        next.erase(id);
      }
    }
    if (core::Error err = persist::WriteJSON(path_, manifestView{&next}, mode_, ops_)) return err;
    *docs_ = std::move(next);
    return {};
  };
  if (!encodedValid_) {
    encoded_.clear();
    for (const auto& [id, rec] : *docs_) {
      auto member = encodeDocMember(id, rec);
      if (!member) return literal();
      encoded_.emplace(id, std::move(*member));
    }
    encodedValid_ = true;
  }
  std::map<std::string, std::string> fresh;
  size_t size = 64;
  for (const auto& [id, rec] : changes) {
    if (!rec) continue;
    auto member = encodeDocMember(id, *rec);
    if (!member) return literal();
    size += member->size() + 6;
    fresh.emplace(id, std::move(*member));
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
  if (core::Error err = persist::writeFile(path_, bytes, mode_, ops_)) return err;

  for (auto& [id, rec] : changes) {
    if (rec) {
      docs_->insert_or_assign(id, std::move(*rec));
      encoded_.insert_or_assign(id, std::move(fresh.at(id)));
    } else {
      docs_->erase(id);
      encoded_.erase(id);
    }
  }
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
  const DocRecord* best = nullptr;
  for (const auto& [key, rec] : *docs_) {
    if (key == excludeDocID || rec.Hash != want) continue;
    if (!best || rec.IndexedAt.Before(best->IndexedAt) ||
        (rec.IndexedAt.Equal(best->IndexedAt) && rec.DocID < best->DocID)) {
      best = &rec;
    }
  }
  if (!best) return std::nullopt;
  DocRecord out = *best;
  out.normalize();
  return out;
}

std::optional<DocRecord> Manifest::Get(std::string_view docID) const {
  std::lock_guard lock(mu_);
  auto it = docs_->find(std::string(docID));
  if (it == docs_->end()) return std::nullopt;
  DocRecord out = it->second;
  out.normalize();
  return out;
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

std::vector<DocRecord> Manifest::List() const {
  std::vector<DocRecord> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(docs_->size());
    for (const auto& [_, rec] : *docs_) out.push_back(rec);
  }
  for (DocRecord& r : out) r.normalize();
  std::sort(out.begin(), out.end(),
            [](const DocRecord& a, const DocRecord& b) { return a.IndexedAt.After(b.IndexedAt); });
  return out;
}

std::string DocRecord::Kind() const { return sources::sourceKind(SourceType, Origin, DisplayOrigin); }

}  // namespace vemo::indexer
