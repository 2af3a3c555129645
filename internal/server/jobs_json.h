// The JSON forms of the job records (jobs.h) as core::json records: keys in
// declaration order, omitted where the record says so. Stateless; safe from
// any thread.
#pragma once

#include <string_view>
#include <tuple>

#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/server/jobs.h"

namespace vemo::core::json {

// Maps the job records onto JSON by giving core::json a Record specialisation per struct, whose
// Fields() pairs a key with a pointer to the member that holds its value. The tuple's order is the
// order of the keys, and OmitEmpty marks those left out when their value is empty. Nested records
// are specialised ahead of the ones that hold them, up to JobResult and then jobResponse, because
// C++ requires a specialisation to be declared before a use that would instantiate the general
// template. Keys are literals separate from the member names, so renaming a member leaves the JSON
// unchanged, while changing a literal changes what clients receive. Job has no record here:
// clients get its jobResponse snapshot, which keeps the cancel functions, contexts and waiting
// marks inside the server.
template <>
struct Record<server::JobSource> {
  using T = server::JobSource;
  static constexpr std::string_view Name = "JobSource";
  static auto Fields() {
    return std::tuple{Field("doc_id", &T::DocID), Field("title", &T::Title), Field("origin", &T::Origin, OmitEmpty),
                      Field("content_hash", &T::ContentHash)};
  }
};

template <>
struct Record<server::DuplicateSource> {
  using T = server::DuplicateSource;
  static constexpr std::string_view Name = "DuplicateSource";
  static auto Fields() {
    // Only origin may be missing; an empty collection or perspective is still written, as an empty
    // string.
    return std::tuple{Field("doc_id", &T::DocID), Field("title", &T::Title), Field("collection", &T::Collection),
                      Field("perspective", &T::Perspective), Field("origin", &T::Origin, OmitEmpty)};
  }
};

template <>
struct Record<server::DuplicateWarning> {
  using T = server::DuplicateWarning;
  static constexpr std::string_view Name = "DuplicateWarning";
  static auto Fields() {
    // duplicate_of nests a whole DuplicateSource object through the record above, so a key added
    // there also appears inside each warning.
    return std::tuple{Field("code", &T::Code),
                      Field("source_title", &T::SourceTitle),
                      Field("source_path", &T::SourcePath, OmitEmpty),
                      Field("source_origin", &T::SourceOrigin, OmitEmpty),
                      Field("requested_collection", &T::RequestedCollection, OmitEmpty),
                      Field("requested_perspective", &T::RequestedPerspective, OmitEmpty),
                      Field("duplicate_of", &T::DuplicateOf),
                      Field("resolution", &T::Resolution),
                      Field("actions", &T::Actions)};
  }
};

template <>
struct Record<server::ImportNotice> {
  using T = server::ImportNotice;
  static constexpr std::string_view Name = "ImportNotice";
  static auto Fields() {
    return std::tuple{Field("code", &T::Code), Field("source", &T::Source), Field("message", &T::Message)};
  }
};

template <>
struct Record<server::RefusedImportFile> {
  using T = server::RefusedImportFile;
  static constexpr std::string_view Name = "RefusedImportFile";
  static auto Fields() { return std::tuple{Field("name", &T::Name), Field("reason", &T::Reason)}; }
};

template <>
struct Record<server::ObsidianJobResult> {
  using T = server::ObsidianJobResult;
  static constexpr std::string_view Name = "ObsidianJobResult";
  static auto Fields() {
    // The first eight keys are present even at zero, the last four only when they have something
    // to tell. A sync that adds 2 notes and removes none writes "added":2 and "removed":0 but no
    // removed_by_rule, so a reader must take a missing count as zero and a missing review_required
    // as false.
    return std::tuple{Field("vault_name", &T::VaultName),
                      Field("added", &T::Added),
                      Field("updated", &T::Updated),
                      Field("removed", &T::Removed),
                      Field("unchanged", &T::Unchanged),
                      Field("excluded_dirs", &T::ExcludedDirs),
                      Field("excluded_files", &T::ExcludedFiles),
                      Field("unsupported", &T::Unsupported),
                      Field("skipped_by_rule", &T::SkippedByRule, OmitEmpty),
                      Field("skipped_unreadable", &T::SkippedUnreadable, OmitEmpty),
                      Field("removed_by_rule", &T::RemovedByRule, OmitEmpty),
                      Field("review_required", &T::ReviewRequired, OmitEmpty)};
  }
};

template <>
struct Record<server::ImportEnrichmentPlan> {
  using T = server::ImportEnrichmentPlan;
  static constexpr std::string_view Name = "ImportEnrichmentPlan";
  static auto Fields() {
    // The key order here differs from the struct's: doc_ids follows the three optional strings,
    // though DocIDs is declared before them. Keep the tuple's order when editing either side, or
    // the written order changes.
    return std::tuple{Field("operation", &T::Operation),
                      Field("mode", &T::Mode),
                      Field("evidence_basis", &T::EvidenceBasis),
                      Field("connection_scope", &T::ConnectionScope, OmitEmpty),
                      Field("connection_category", &T::ConnectionCategory, OmitEmpty),
                      Field("topic", &T::Topic, OmitEmpty),
                      Field("doc_ids", &T::DocIDs),
                      Field("remaining_sources", &T::RemainingSources, OmitEmpty)};
  }
};

template <>
struct Record<server::ImportCounts> {
  using T = server::ImportCounts;
  static constexpr std::string_view Name = "ImportCounts";
  static auto Fields() {
    // With 3 files in, 1 failed and no folders this gives succeeded 3, failed 1, then skipped,
    // unsupported and cancelled at 0, and no folders key.
    return std::tuple{Field("succeeded", &T::Succeeded),     Field("failed", &T::Failed),
                      Field("skipped", &T::Skipped),         Field("unsupported", &T::Unsupported),
                      Field("cancelled", &T::Cancelled),     Field("folders", &T::Folders, OmitEmpty)};
  }
};

template <>
struct Record<server::JobResult> {
  using T = server::JobResult;
  static constexpr std::string_view Name = "JobResult";
  static auto Fields() {
    // The job list's trimmed copy (listedJobResult) has this same type, so a missing doc_ids or
    // sources there does not mean that the import brought nothing in. refused_more counts beyond
    // the names in refused: 5 names with refused_more 7 mean 12 files refused, and without the key
    // the names are complete.
    return std::tuple{Field("doc_ids", &T::DocIDs, OmitEmpty),        Field("sources", &T::Sources, OmitEmpty),
                      Field("duplicates", &T::Duplicates, OmitEmpty), Field("notices", &T::Notices, OmitEmpty),
                      Field("obsidian", &T::Obsidian, OmitEmpty),     Field("next_action", &T::NextAction, OmitEmpty),
                      Field("enrichment", &T::Enrichment, OmitEmpty), Field("counts", &T::Counts, OmitEmpty),
                      Field("completion", &T::Completion, OmitEmpty),
                      Field("refused", &T::Refused, OmitEmpty),       Field("refused_more", &T::RefusedMore, OmitEmpty)};
  }
};

template <>
struct Record<server::jobResponse> {
  using T = server::jobResponse;
  static constexpr std::string_view Name = "jobResponse";
  static auto Fields() {
    // log carries no OmitEmpty, so a job without lines still has the key, with null as its value;
    // result and seconds_left disappear instead when absent. The progress counters are likewise
    // written at zero, before a job has reported any progress.
    return std::tuple{Field("id", &T::ID),
                      Field("name", &T::Name),
                      Field("status", &T::Status),
                      Field("stage", &T::Stage),
                      Field("current", &T::Current),
                      Field("total", &T::Total),
                      Field("stage_unit", &T::StageUnit),
                      Field("current_file", &T::CurrentFile),
                      Field("total_files", &T::TotalFiles),
                      Field("current_source_name", &T::CurrentSourceName),
                      Field("updated_at", &T::UpdatedAt),
                      Field("cancelling", &T::Cancelling),
                      Field("log", &T::Log),
                      Field("started", &T::Started),
                      Field("result", &T::Result, OmitEmpty),
                      Field("seconds_left", &T::SecondsLeft, OmitEmpty)};
  }
};

}  // namespace vemo::core::json
