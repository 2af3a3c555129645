// The guide's ledger: one line (ZURecord) for every action the guide took or
// offered and the person's decision, written before the action runs and
// completed with its outcome afterwards, plus the noticing state (whether
// noticing is on, per-kind counts, dismissal counts). Both live in zu.json
// in the state folder, rewritten whole and durably (mode 0600) after every
// change.
//
// A file that cannot be read or decoded is copied aside as
// zu_unhealthy.json.corrupt-copy-<n>, left untouched, and every change is
// refused with the load error until Erase removes it. Every change keeps a
// copy of what it alters and puts it back when the write fails, so memory
// always matches the last file written; a write whose rename happened but
// whose folder flush failed is on disk and is kept (logged as a durability
// warning).
//
// Thread-safety: one mutex per ledger, held by every operation for its whole
// run (file write included); results are copies. Server::zuRecords hands
// out one ledger per server, created at first use and never null.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/core/time.h"
#include "internal/persist/persist.h"
#include "internal/server/guide/zu.h"

namespace vemo::server {

inline constexpr int64_t zuRecordSchemaVersion = 3;
inline constexpr int64_t zuRecordOldestReadable = 1;

// One ledger line.
struct ZURecord {
  std::string ID;
  core::Time At;
  std::string Action;
  std::string What;
  std::string Request;
  std::string Why;
  std::vector<ZUFact> Facts;
  std::string Decision;
  std::string Outcome;
  friend bool operator==(const ZURecord&, const ZURecord&) = default;
};

struct zuLearnedCount {
  std::string Kind;
  int64_t Count = 0;
  core::Time First;
  core::Time Last;
  friend bool operator==(const zuLearnedCount&, const zuLearnedCount&) = default;
};

struct zuDismissedCount {
  std::string Kind;
  int64_t Count = 0;
  core::Time Last;
  friend bool operator==(const zuDismissedCount&, const zuDismissedCount&) = default;
};

// The noticing state.
struct zuLearning {
  bool Recording = false;
  std::optional<core::Time> Since;
  std::vector<zuLearnedCount> Kinds;
  std::vector<zuDismissedCount> Dismissed;
  friend bool operator==(const zuLearning&, const zuLearning&) = default;
};

// The whole of zu.json.
struct zuRecordDisk {
  int64_t SchemaVersion = 0;
  std::vector<ZURecord> Records;
  std::optional<zuLearning> Learning;
};

// The ledger's file operations; tests replace them to fail or cut power.
struct zuLedgerFileOps {
  std::function<core::Error(const std::string& path, const zuRecordDisk& value, mode_t mode)> writeJSON;
  // Writes a protected copy of raw beside path; returns the copy's path.
  std::function<core::Result<std::string>(const std::string& path, std::string_view raw)> quarantine;
  std::function<core::Error(const std::string& path)> remove;
  // Reads the whole file; a missing one fails with Is(core::ErrNotExist).
  std::function<core::Result<std::string>(const std::string& path)> read;
};
// The durable writer, quarantine copy, removal and read over ops.
zuLedgerFileOps zuLedgerFileOpsOver(persist::fileOps ops);

// The bytes of zu.json: exactly what the two-space indented JSON encoding of
// the document gives, built one line record at a time so that the cost
// stays linear in the number of lines.
core::Result<std::string> zuEncodeRecordDisk(const zuRecordDisk& disk);

// The decoded file: version, lines and noticing state, or the decode error.
struct zuDecoded {
  int64_t SchemaVersion = 0;
  std::vector<ZURecord> Records;
  std::optional<zuLearning> Learning;
  core::Error Err;
};
zuDecoded decodeZURecordDisk(std::string_view raw);

// The identity of a line apart from its id: SHA-256 (lower-case hex) of its
// time in UTC (RFC 3339, nanoseconds without trailing zeros) and, each after
// a NUL byte, action, what, request, why, decision, outcome and every fact's
// text and source.
std::string zuRecordFingerprint(const ZURecord& line);

class zuLedger {
 public:
  // The ledger of dataDir (empty: none configured). Never fails; problems
  // become the load error. now is the ledger's clock.
  static std::shared_ptr<zuLedger> load(const std::string& dataDir, zuLedgerFileOps ops,
                                        std::function<core::Time()> now);

  core::Error Err() const;
  // Appends the line (its id given by the ledger, its time set when unset)
  // and writes the file; returns the id once the line is on disk.
  core::Result<std::string> Open(ZURecord record);
  // Sets the outcome of line id and writes the file.
  core::Error Close(std::string_view id, std::string outcome);
  std::vector<ZURecord> List() const;
  // Removes zu.json and empties the ledger, also an unhealthy one.
  core::Error Erase();
  // Adds the lines not held yet (by fingerprint) under new ids, sorts all
  // lines by time, and merges the counts; returns (added, skipped).
  core::Result<std::pair<int64_t, int64_t>> Merge(std::vector<ZURecord> records,
                                                  const std::vector<zuLearnedCount>& noticed,
                                                  const std::vector<zuDismissedCount>& dismissed);
  zuLearning Learning() const;
  std::map<std::string, int64_t> Dismissals() const;
  core::Error Dismiss(std::string_view kind);
  bool Recording() const;
  core::Result<zuLearning> SetRecording(bool on);
  core::Error Noticed(std::string_view kind, core::Time at);
  core::Error Forget(std::string_view kind);

  const std::string& Path() const { return path_; }

 private:
  zuLedger() = default;
  core::Error persistLocked();
  // persistLocked, with a committed failure (the new file is in place, only
  // its durability is not assured) logged and treated as success.
  core::Error commitLocked();
  void markUnhealthy(std::string_view raw, const core::Error& cause);

  mutable std::mutex mu_;
  std::string path_;
  std::string quarantinePath_;
  std::vector<ZURecord> records_;
  zuLearning learning_;
  core::Error loadErr_;
  int64_t next_ = 0;
  zuLedgerFileOps ops_;
  std::function<core::Time()> now_;
};

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::ZURecord> {
  static constexpr std::string_view Name = "ZURecord";
  static auto Fields() {
    using T = server::ZURecord;
    return std::tuple{Field("id", &T::ID),
                      Field("at", &T::At),
                      Field("action", &T::Action),
                      Field("what", &T::What),
                      Field("request", &T::Request, OmitEmpty),
                      Field("why", &T::Why, OmitEmpty),
                      Field("facts", &T::Facts, OmitEmpty),
                      Field("decision", &T::Decision),
                      Field("outcome", &T::Outcome, OmitEmpty)};
  }
};
template <>
struct Record<server::zuLearnedCount> {
  static constexpr std::string_view Name = "zuLearnedCount";
  static auto Fields() {
    using T = server::zuLearnedCount;
    return std::tuple{Field("kind", &T::Kind), Field("count", &T::Count), Field("first", &T::First),
                      Field("last", &T::Last)};
  }
};
template <>
struct Record<server::zuDismissedCount> {
  static constexpr std::string_view Name = "zuDismissedCount";
  static auto Fields() {
    using T = server::zuDismissedCount;
    return std::tuple{Field("kind", &T::Kind), Field("count", &T::Count), Field("last", &T::Last)};
  }
};
template <>
struct Record<server::zuLearning> {
  static constexpr std::string_view Name = "zuLearning";
  static auto Fields() {
    using T = server::zuLearning;
    return std::tuple{Field("recording", &T::Recording), Field("since", &T::Since, OmitEmpty),
                      Field("kinds", &T::Kinds, OmitEmpty), Field("dismissed", &T::Dismissed, OmitEmpty)};
  }
};
template <>
struct Record<server::zuRecordDisk> {
  static constexpr std::string_view Name = "zuRecordDisk";
  static auto Fields() {
    using T = server::zuRecordDisk;
    return std::tuple{Field("schema_version", &T::SchemaVersion), Field("records", &T::Records),
                      Field("learning", &T::Learning, OmitEmpty)};
  }
};
}  // namespace vemo::core::json
