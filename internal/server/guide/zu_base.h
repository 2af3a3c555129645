// The text kit of every guide sentence: counts with their nouns, agreeing
// words, capped name lists, a document's display title, a day written in
// English, the sentence that declines to give a number, and the six phrases
// that name where a figure was read. Pure functions, safe from any thread;
// each allocates only its result.
//
// Also the record of one reading of the person's base (ZUBase, read by
// Server::zuReadBase) with its three small records and the three list
// builders behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/core/time.h"

namespace vemo::indexer {
struct DocRecord;
struct Indexer;
}  // namespace vemo::indexer
namespace vemo::learning {
struct Pattern;
}

namespace vemo::server {

// The most newest documents, most-cited documents and names a reply shows.
inline constexpr int zuNewestShown = 5;
inline constexpr int zuCitedShown = 3;
inline constexpr int zuNamesShown = 12;

// "%d %s": one when n is exactly 1, else many (so 0 sources, 1 source).
std::string zuCount(int64_t n, std::string_view one, std::string_view many);
// The word alone that agrees with n: one when n is exactly 1, else many.
std::string zuAgree(int64_t n, std::string_view one, std::string_view many);
// The first limit names joined by ", ", then ", and one more" or
// ", and N more" for the rest; empty text for no names.
std::string zuNames(const std::vector<std::string>& names, int limit);
// The record's title trimmed, else its display origin trimmed, else its
// origin trimmed (possibly empty).
std::string zuTitleOf(const indexer::DocRecord& record);
// The day in local time as "7 March 2026" (English month names, whatever
// the C locale); empty text for the zero time.
std::string zuDate(const core::Time& t);
// "I cannot read <what> right now, so I will not give you a number for it."
std::string zuCannotRead(std::string_view what);

// Where a figure was read; counts are written by zuCount.
std::string zuFromLibrary(int64_t sources);
std::string zuFromReviewInbox(int64_t waiting);
std::string zuFromNotes(int64_t notes);
std::string zuFromApprovals(int64_t waiting);
std::string zuFromJobs(int64_t running);
std::string zuFromSearch(int64_t passages, int64_t sources);

}  // namespace vemo::server

// --- One reading of the person's base. ---
//
// ZUBase and its three small records are plain values owned by the caller of
// Server::zuReadBase; nothing of a reading is stored. Lists that were never
// filled stay absent (JSON null): collections, perspectives and newest when
// the library was not read, most_cited when no note rests on a document,
// needs_source_review when no note is stale.

namespace vemo::server {

// One document of the library: its id (left out of JSON when empty), its
// display title (zuTitleOf) and the day it was indexed (zuDate; empty when
// the record has no time).
struct ZUBaseDoc {
  std::string DocID;
  std::string Title;
  std::string Added;
  std::string Origin{};  // where it is, as its owner sees it
  friend bool operator==(const ZUBaseDoc&, const ZUBaseDoc&) = default;
};

// One document with a count: the notes resting on it (most_cited) or its
// matching passages (a coverage search). DocID is empty for a document no
// longer in the manifest.
struct ZUBaseCite {
  std::string DocID;
  std::string Title;
  int64_t Notes = 0;
  friend bool operator==(const ZUBaseCite&, const ZUBaseCite&) = default;
};

// One stale note: its topic and stale reason (possibly empty).
struct ZUBaseStale {
  std::string Topic;
  std::string Reason;
  friend bool operator==(const ZUBaseStale&, const ZUBaseStale&) = default;
};

struct ZUBase {
  core::Time ReadAt;
  bool LibraryRead = false;
  int64_t Sources = 0;
  int64_t Passages = 0;
  std::optional<std::vector<std::string>> Collections;
  std::optional<std::vector<std::string>> Perspectives;
  int64_t Unfiled = 0;
  std::optional<std::vector<ZUBaseDoc>> Newest;
  std::optional<std::vector<ZUBaseCite>> MostCited;
  std::vector<ZUBaseDoc> UnfiledSources;
  bool NotesRead = false;
  int64_t Notes = 0;  // every note is drafted, never written by the person
  int64_t NotesByConnectedAI = 0;  // of Notes, those Connected AI drafted
  int64_t Waiting = 0;
  int64_t Approved = 0;
  int64_t Paused = 0;
  std::optional<std::vector<ZUBaseStale>> Stale;
  bool ApprovalsRead = false;
  int64_t Approvals = 0;
  int64_t Instructions = 0;
  int64_t JobsRunning = 0;
};

// The title a most-cited document takes when neither the manifest nor any
// note's reference names it.
inline constexpr std::string_view zuGoneSource = "a source that is no longer in your library";

// The first limit records, newest indexed first (a stable sort: equal times
// keep their order), as ZUBaseDoc.
std::vector<ZUBaseDoc> zuNewest(const std::vector<indexer::DocRecord>& records, int limit);
// Every record whose trimmed collection is blank, newest first.
std::vector<ZUBaseDoc> zuUnfiled(const std::vector<indexer::DocRecord>& records);
// The documents the notes rest on most (one note counts a document once),
// highest count first, then title in byte order; at most limit. Titles come
// from the manifest of engine when it holds the document (which also sets
// the id), else from the latest note reference naming it, else zuGoneSource.
// engine may be null.
std::vector<ZUBaseCite> zuMostCited(const std::vector<learning::Pattern>& notes, const indexer::Indexer* engine,
                                    int limit);

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::ZUBaseDoc> {
  static constexpr std::string_view Name = "ZUBaseDoc";
  static auto Fields() {
    using T = server::ZUBaseDoc;
    return std::tuple{Field("doc_id", &T::DocID, OmitEmpty), Field("title", &T::Title), Field("added", &T::Added)};
  }
};
template <>
struct Record<server::ZUBaseCite> {
  static constexpr std::string_view Name = "ZUBaseCite";
  static auto Fields() {
    using T = server::ZUBaseCite;
    return std::tuple{Field("doc_id", &T::DocID, OmitEmpty), Field("title", &T::Title), Field("notes", &T::Notes)};
  }
};
template <>
struct Record<server::ZUBaseStale> {
  static constexpr std::string_view Name = "ZUBaseStale";
  static auto Fields() {
    using T = server::ZUBaseStale;
    return std::tuple{Field("topic", &T::Topic), Field("reason", &T::Reason)};
  }
};
template <>
struct Record<server::ZUBase> {
  static constexpr std::string_view Name = "ZUBase";
  static auto Fields() {
    using T = server::ZUBase;
    return std::tuple{Field("read_at", &T::ReadAt),
                      Field("library_read", &T::LibraryRead),
                      Field("sources", &T::Sources),
                      Field("passages", &T::Passages),
                      Field("collections", &T::Collections),
                      Field("perspectives", &T::Perspectives),
                      Field("unfiled", &T::Unfiled),
                      Field("newest", &T::Newest),
                      Field("most_cited", &T::MostCited),
                      Field("unfiled_sources", &T::UnfiledSources, OmitEmpty),
                      Field("notes_read", &T::NotesRead),
                      Field("notes", &T::Notes),
                      Field("notes_by_connected_ai", &T::NotesByConnectedAI),
                      Field("waiting_for_review", &T::Waiting),
                      Field("approved", &T::Approved),
                      Field("paused", &T::Paused),
                      Field("needs_source_review", &T::Stale),
                      Field("approvals_read", &T::ApprovalsRead),
                      Field("other_approvals_waiting", &T::Approvals),
                      Field("approved_instructions", &T::Instructions),
                      Field("jobs_running", &T::JobsRunning)};
  }
};
}  // namespace vemo::core::json
