// Taking the guide's record away and bringing it back: the export file (the
// ledger's lines, the noticing state and every noticed line, with a content
// fingerprint over the canonical encoding of that content), POST
// /api/zu/export that writes one into the documents folder, and POST
// /api/zu/import that reads such a file, shows what it would add (a plan
// bound to a single-use "zu-import" approval) and merges it only when that
// very plan is confirmed.
//
// The file holds no embedding and nothing of the person's documents; noticed
// lines brought back are embedded again by the local model. An import never
// changes the noticing switch. A file is read once per request: the plan a
// confirmation is checked against and the lines it imports come from the
// same bytes.
//
// The records are plain values and the free functions are pure, safe from
// any thread; the export and import are operations of Server
// (guide/zu_export.cpp, guide/zu_import.cpp) that hold no lock of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/core/time.h"
#include "internal/httpserver/server.h"
#include "internal/server/guide/zu_learn.h"
#include "internal/server/guide/zu_recall.h"
#include "internal/server/guide/zu_record.h"

namespace vemo::server {

class Server;

// The format of the export file.
inline constexpr int64_t zuExportSchemaVersion = 1;
// The largest file an import reads (64 MiB).
inline constexpr int64_t zuImportMaxBytes = 67'108'864;

// The content of an export file.
struct zuExportBase {
  std::vector<ZURecord> Records;
  zuLearning Learning;
  std::vector<ZUEvent> Events;
};

// The whole export file.
struct zuExportFile {
  std::vector<std::string> WhatThisIs;
  int64_t SchemaVersion = 0;
  int64_t LedgerSchemaVersion = 0;
  std::string WrittenBy;
  core::Time ExportedAt;
  std::string ContentHash;
  zuExportBase Base;
};

// The reply of POST /api/zu/export.
struct ZUExport {
  std::string Name;
  std::string Path;
  std::string Folder;
  int64_t Bytes = 0;
  int64_t Records = 0;
  int64_t Events = 0;
  int64_t Kinds = 0;
  int64_t SchemaVersion = zuExportSchemaVersion;
  std::string ContentHash;
  core::Time ExportedAt;
  std::string RecordID;
  std::string Outcome;
  std::string Note;
  std::string Route;
};

inline constexpr std::string_view zuExportNote =
    "The file holds no embeddings — they are rebuilt on whichever computer imports it — and no word of any "
    "document, note, instruction or setting. It was written here and stays here unless you move it yourself.";
inline constexpr std::string_view zuExportRoute =
    "written on this computer from ZU's own record and the lines it noticed; no embedding is in the file, nothing "
    "was read from your documents, and nothing was sent anywhere";

// Makes base canonical in place: absent lists empty, empty fact, kind and
// dismissal lists absent, every time the same instant in UTC. Idempotent;
// nothing is sorted, trimmed or removed.
void zuExportNormalize(zuExportBase& base);
// Normalises base and returns "sha256:" + the hex SHA-256 of its compact
// encoding (Go's escaping, keys in record order, times RFC 3339 in UTC). The
// encoding is fed to the digest one line at a time, never held whole. Fails
// only for a time with no RFC 3339 form.
core::Result<std::string> zuExportHash(zuExportBase& base);
// The 7 header lines of a file holding lines ledger lines and noticed noticed
// lines, written at moment (its local date).
std::vector<std::string> zuExportHeader(int64_t lines, int64_t noticed, const core::Time& moment);
// "VE MO", then a blank and the version when the trimmed version is not blank.
std::string zuExportWrittenBy(std::string_view version);
// "zu-base-YYYYMMDD-HHMMSS.json" in local time.
std::string zuExportName(const core::Time& moment);
// The file's bytes: the file indented by two spaces and one line feed.
core::Result<std::string> zuEncodeExportFile(const zuExportFile& file);

// --- Import. ---

// The request body of POST /api/zu/import.
struct zuImportRequest {
  std::string Path;
  std::string Decision;
  std::string ApprovalToken;
};

// One kind of noticed line in a file.
struct ZUImportKind {
  std::string Kind;
  std::string Label;
  int64_t Count = 0;
  int64_t Duplicate = 0;
  int64_t New = 0;
  friend bool operator==(const ZUImportKind&, const ZUImportKind&) = default;
};

// What a file holds and what importing it would do.
struct ZUImportPlan {
  std::string Path;
  std::string Name;
  int64_t SchemaVersion = 0;
  int64_t LedgerSchemaVersion = 0;
  std::string WrittenBy;
  std::string ContentHash;
  bool HashChecked = true;
  core::Time ExportedAt;
  std::optional<core::Time> First;
  std::optional<core::Time> Last;
  std::vector<ZUImportKind> Kinds;
  int64_t Records = 0;
  int64_t RecordsNew = 0;
  int64_t RecordsDuplicate = 0;
  int64_t Events = 0;
  int64_t EventsNew = 0;
  int64_t EventsDuplicate = 0;
  std::vector<std::string> Changes;
  std::vector<std::string> Unchanged;
  std::string Confirm;
  std::string ApprovalToken;
  std::string Route;
};

// The reply of a reading: the plan (with its approval token) and the route.
struct zuImportPlanReply {
  ZUImportPlan Plan;
  std::string Route;
};

// The reply of a confirmed import.
struct ZUImportOutcome {
  bool Applied = true;
  std::string Name;
  std::string Path;
  int64_t RecordsAdded = 0;
  int64_t RecordsSkipped = 0;
  int64_t EventsAdded = 0;
  int64_t EventsSkipped = 0;
  std::string RecordID;
  std::string Outcome;
  std::string Route;
  ZULearnedView View;
  bool RecordingUnchanged = true;
};

inline constexpr std::string_view zuImportConfirm =
    "ZU adds nothing until you press this. Confirm and the lines above are added to ZU's own record, and the "
    "noticed ones are read again by the model on this computer so ZU can find them. A line already here is "
    "skipped, not doubled. Not now leaves everything exactly as it is.";
inline constexpr std::string_view zuImportRoute =
    "read from a file on this computer, checked against its own fingerprint and version, and merged into ZU's own "
    "record after you confirmed it; the lines were embedded again by the model on this computer and nothing was "
    "sent anywhere";

// A file that was read and verified, with the path it was read from.
struct zuReadExport {
  std::string Path;  // trimmed and cleaned
  std::string Name;  // its last element
  zuExportFile File; // base normalised
};

// Reads and verifies the export file at path: trimmed, cleaned, absolute;
// opened once without waiting on a FIFO or device; a regular file of at most
// zuImportMaxBytes; one JSON value of the file's shape; format 1, ledger
// version 1 to 3; content matching its fingerprint; every noticed line with a
// kind and words and every ledger line with an action and a decision.
// Refusals are zuActError values with status 400 or 409.
core::Result<zuReadExport> zuReadExportFile(std::string_view path);
// The verification of bytes already read (steps after the read); name is
// the file's name for the messages.
core::Result<zuExportFile> zuVerifyExportBytes(std::string bytes, std::string_view name);
// "sha256:" + the first 12 characters of the digest and "…"; "nothing at
// all" for a blank fingerprint.
std::string zuShortHash(std::string_view fingerprint);
// The position of kind among the notice kinds; their number when it is none.
size_t zuKindOrder(std::string_view kind);
// Widens [first, last] by at (in UTC); the zero time changes nothing.
void zuWiden(std::optional<core::Time>& first, std::optional<core::Time>& last, const core::Time& at);
// What the import of plan would change (2 or 3 texts), and the 4 fixed
// texts of what it leaves alone.
std::vector<std::string> zuImportChanges(const ZUImportPlan& plan);
std::vector<std::string> zuImportUnchanged();
// The plan with its approval token emptied: what the approval binds.
ZUImportPlan zuImportPacket(const ZUImportPlan& plan);
// The plan of a verified file against what is held now: the ledger lines
// (by zuRecordFingerprint) and the noticed lines (by zuEventPointID).
ZUImportPlan zuPlanOf(const zuReadExport& read, const std::vector<ZURecord>& heldRecords,
                      const std::vector<ZUEvent>& heldEvents);

// POST /api/zu/export and POST /api/zu/import, in this order.
void registerZUPortabilityRoutes(Server& s, const std::function<void(std::string_view, httpserver::Handler)>& add);

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::zuExportBase> {
  static constexpr std::string_view Name = "zuExportBase";
  static auto Fields() {
    using T = server::zuExportBase;
    return std::tuple{Field("records", &T::Records), Field("learning", &T::Learning), Field("events", &T::Events)};
  }
};
template <>
struct Record<server::zuExportFile> {
  static constexpr std::string_view Name = "zuExportFile";
  static auto Fields() {
    using T = server::zuExportFile;
    return std::tuple{Field("what_this_is", &T::WhatThisIs),
                      Field("schema_version", &T::SchemaVersion),
                      Field("ledger_schema_version", &T::LedgerSchemaVersion),
                      Field("written_by", &T::WrittenBy),
                      Field("exported_at", &T::ExportedAt),
                      Field("content_hash", &T::ContentHash),
                      Field("base", &T::Base)};
  }
};
template <>
struct Record<server::ZUExport> {
  static constexpr std::string_view Name = "ZUExport";
  static auto Fields() {
    using T = server::ZUExport;
    return std::tuple{Field("name", &T::Name),
                      Field("path", &T::Path),
                      Field("folder", &T::Folder),
                      Field("bytes", &T::Bytes),
                      Field("records", &T::Records),
                      Field("events", &T::Events),
                      Field("kinds", &T::Kinds),
                      Field("schema_version", &T::SchemaVersion),
                      Field("content_hash", &T::ContentHash),
                      Field("exported_at", &T::ExportedAt),
                      Field("record_id", &T::RecordID, OmitEmpty),
                      Field("outcome", &T::Outcome),
                      Field("note", &T::Note),
                      Field("route", &T::Route)};
  }
};
template <>
struct Record<server::zuImportRequest> {
  static constexpr std::string_view Name = "zuImportRequest";
  static auto Fields() {
    using T = server::zuImportRequest;
    return std::tuple{Field("path", &T::Path), Field("decision", &T::Decision),
                      Field("approval_token", &T::ApprovalToken)};
  }
};
template <>
struct Record<server::ZUImportKind> {
  static constexpr std::string_view Name = "ZUImportKind";
  static auto Fields() {
    using T = server::ZUImportKind;
    return std::tuple{Field("kind", &T::Kind), Field("label", &T::Label), Field("count", &T::Count),
                      Field("duplicate", &T::Duplicate), Field("new", &T::New)};
  }
};
template <>
struct Record<server::ZUImportPlan> {
  static constexpr std::string_view Name = "ZUImportPlan";
  static auto Fields() {
    using T = server::ZUImportPlan;
    return std::tuple{Field("path", &T::Path),
                      Field("name", &T::Name),
                      Field("schema_version", &T::SchemaVersion),
                      Field("ledger_schema_version", &T::LedgerSchemaVersion),
                      Field("written_by", &T::WrittenBy, OmitEmpty),
                      Field("content_hash", &T::ContentHash),
                      Field("hash_checked", &T::HashChecked),
                      Field("exported_at", &T::ExportedAt),
                      Field("first", &T::First, OmitEmpty),
                      Field("last", &T::Last, OmitEmpty),
                      Field("kinds", &T::Kinds),
                      Field("records", &T::Records),
                      Field("records_new", &T::RecordsNew),
                      Field("records_duplicate", &T::RecordsDuplicate),
                      Field("events", &T::Events),
                      Field("events_new", &T::EventsNew),
                      Field("events_duplicate", &T::EventsDuplicate),
                      Field("changes", &T::Changes),
                      Field("unchanged", &T::Unchanged),
                      Field("confirm", &T::Confirm),
                      Field("approval_token", &T::ApprovalToken, OmitEmpty),
                      Field("route", &T::Route)};
  }
};
template <>
struct Record<server::zuImportPlanReply> {
  static constexpr std::string_view Name = "zuImportPlanReply";
  static auto Fields() {
    using T = server::zuImportPlanReply;
    return std::tuple{Field("plan", &T::Plan), Field("route", &T::Route)};
  }
};
template <>
struct Record<server::ZUImportOutcome> {
  static constexpr std::string_view Name = "ZUImportOutcome";
  static auto Fields() {
    using T = server::ZUImportOutcome;
    return std::tuple{Field("applied", &T::Applied),
                      Field("name", &T::Name),
                      Field("path", &T::Path),
                      Field("records_added", &T::RecordsAdded),
                      Field("records_skipped", &T::RecordsSkipped),
                      Field("events_added", &T::EventsAdded),
                      Field("events_skipped", &T::EventsSkipped),
                      Field("record_id", &T::RecordID, OmitEmpty),
                      Field("outcome", &T::Outcome),
                      Field("route", &T::Route),
                      Field("view", &T::View),
                      Field("recording_unchanged", &T::RecordingUnchanged)};
  }
};
}  // namespace vemo::core::json
