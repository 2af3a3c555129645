// The JSON forms of the library views, the filing and bulk requests and
// replies, and the filing suggestions. Include this only where they are
// written or read as JSON. Constant tables, safe from any thread.
#pragma once

#include <string_view>
#include <tuple>

#include "internal/core/json.h"
#include "internal/indexer/manifest_json.h"
#include "internal/server/library/library.h"
#include "internal/sources/filing_json.h"

namespace vemo::core::json {

// Each specialization ties the JSON keys of one library type to its members through pointers, so
// the JSON code can handle the type without a hand-written converter. Fields() pairs a key with a
// member. The key is what clients see, so a member can be renamed here without changing the wire
// form, while changing a key changes it. A specialization must be declared before the first use
// that needs it, as in library_views.cpp, which includes this header before its handlers pass a
// LibraryPage to writeJSON.
template <>
struct Record<server::library::LibraryPage> {
  using T = server::library::LibraryPage;
  // Name is text of its own and need not equal the C++ type: library_views.cpp gives its
  // systemReply the Name "SystemDef".
  static constexpr std::string_view Name = "LibraryPage";
  static auto Fields() {
    // libraryPage counts total, total_filed and total_chunks after the filters but before paging,
    // and takes the option lists from all records, so they do not shrink with a filter. page and
    // page_size are the values in effect, not those asked for. With 45 matches and an accepted
    // page size of 20, page 3 holds records 40 to 44, and page 9 holds no documents but still
    // reports total 45. needs_reimport is filled afterwards by handleLibrary.
    return std::tuple{Field("documents", &T::Documents),       Field("total", &T::Total),
                      Field("total_filed", &T::TotalFiled),    Field("total_chunks", &T::TotalChunks),
                      Field("page", &T::Page),                 Field("page_size", &T::PageSize),
                      Field("collections", &T::Collections),   Field("perspectives", &T::Perspectives),
                      Field("source_types", &T::SourceTypes),  Field("tags", &T::Tags),
                      Field("needs_reimport", &T::NeedsReimport)};
  }
};

template <>
struct Record<server::library::BulkFilingRequest> {
  using T = server::library::BulkFilingRequest;
  static constexpr std::string_view Name = "BulkFilingRequest";
  static auto Fields() {
    return std::tuple{Field("doc_ids", &T::DocIDs), Field("collection", &T::Collection),
                      Field("perspective", &T::Perspective), Field("add_tags", &T::AddTags),
                      Field("remove_tags", &T::RemoveTags)};
  }
};

template <>
struct Record<server::library::BulkFilingPrevious> {
  using T = server::library::BulkFilingPrevious;
  static constexpr std::string_view Name = "BulkFilingPrevious";
  static auto Fields() {
    return std::tuple{Field("doc_id", &T::DocID), Field("collection", &T::Collection),
                      Field("perspective", &T::Perspective), Field("tags", &T::Tags)};
  }
};

template <>
struct Record<server::library::BulkFilingResult> {
  using T = server::library::BulkFilingResult;
  static constexpr std::string_view Name = "BulkFilingResult";
  static auto Fields() {
    // Only failed carries OmitEmpty: its key is left out when there is nothing in it, so a reader
    // must take a missing key as no failures.
    return std::tuple{Field("changed", &T::Changed), Field("unchanged", &T::Unchanged),
                      Field("failed", &T::Failed, OmitEmpty), Field("previous", &T::Previous)};
  }
};

template <>
struct Record<server::library::BulkFilingRestoreRequest> {
  using T = server::library::BulkFilingRestoreRequest;
  static constexpr std::string_view Name = "BulkFilingRestoreRequest";
  static auto Fields() { return std::tuple{Field("restore", &T::Restore)}; }
};

template <>
struct Record<server::library::BulkRemoveRequest> {
  using T = server::library::BulkRemoveRequest;
  static constexpr std::string_view Name = "BulkRemoveRequest";
  static auto Fields() { return std::tuple{Field("doc_ids", &T::DocIDs)}; }
};

template <>
struct Record<server::library::BulkRemoveResult> {
  using T = server::library::BulkRemoveResult;
  static constexpr std::string_view Name = "BulkRemoveResult";
  static auto Fields() { return std::tuple{Field("removed", &T::Removed), Field("missing", &T::Missing, OmitEmpty)}; }
};

template <>
struct Record<server::library::FilingSuggestionPage> {
  using T = server::library::FilingSuggestionPage;
  static constexpr std::string_view Name = "FilingSuggestionPage";
  static auto Fields() {
    return std::tuple{Field("job_id", &T::JobID), Field("sources", &T::Sources), Field("imported", &T::Imported),
                      Field("considered", &T::Considered)};
  }
};

template <>
struct Record<server::library::FilingApplyEntry> {
  using T = server::library::FilingApplyEntry;
  static constexpr std::string_view Name = "FilingApplyEntry";
  static auto Fields() {
    // Unlike a bulk filing request, an entry has no perspective key, and its tags are one list
    // rather than separate additions and removals.
    return std::tuple{Field("doc_id", &T::DocID), Field("collection", &T::Collection), Field("tags", &T::Tags)};
  }
};

template <>
struct Record<server::library::FilingApplyRequest> {
  using T = server::library::FilingApplyRequest;
  static constexpr std::string_view Name = "FilingApplyRequest";
  static auto Fields() { return std::tuple{Field("apply", &T::Apply)}; }
};

template <>
struct Record<server::library::FilingApplyResult> {
  using T = server::library::FilingApplyResult;
  static constexpr std::string_view Name = "FilingApplyResult";
  static auto Fields() {
    // Unlike BulkFilingResult, this reply has no previous key, so a client cannot take the earlier
    // filing from it.
    return std::tuple{Field("applied", &T::Applied), Field("unchanged", &T::Unchanged),
                      Field("failed", &T::Failed, OmitEmpty)};
  }
};

}  // namespace vemo::core::json
