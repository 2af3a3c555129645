// Suggestions: the few things in the person's library and notes the guide
// names without being asked, each with what it was read from and one card,
// and the putting aside of a kind (three dismissals back a kind off). The
// list is computed afresh at every request from the stores; no model is
// called and no document text is read.
//
// The rules that read only their arguments are pure functions here; the
// ones that read a store, the list itself and the two routes are
// operations of Server (guide/zu_suggest.cpp). Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/json.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/guide/zu_gap.h"
#include "internal/server/guide/zu_learn.h"

namespace vemo::indexer {
struct DocRecord;
}

namespace vemo::server {

inline constexpr size_t zuSuggestShown = 5;
inline constexpr int64_t zuSuggestBackOff = 3;
inline constexpr size_t zuSuggestNamed = 3;
inline constexpr int64_t zuLeanedLeast = 3;
inline constexpr int64_t zuTopicLeast = 3;

// One suggestion.
struct ZUSuggestion {
  std::string Kind;
  std::string Says;
  std::string Why;
  std::string Source;
  std::string Pattern;
  ZUCandidate Candidate;
  // Counts in the list: a kind, a sentence and a card label.
  bool Found() const { return !Kind.empty() && !Says.empty() && !Candidate.Label.empty(); }
};

// The reply of both suggestion routes.
struct ZUSuggestions {
  int64_t Noticed = 0;
  std::string Headline;
  std::optional<std::vector<ZUSuggestion>> Items;
  int64_t More = 0;
  std::string Quiet;
  std::vector<std::string> BackedOff;
  std::string Route;
  std::string Stage;
  std::string Citation;
};

// The body of POST /api/zu/suggestions/dismiss.
struct zuDismissRequest {
  std::string Kind;
  std::vector<std::string> Kinds;
};

// The eleven kinds in display order.
const std::vector<std::string_view>& zuSuggestOrder();
// The display order: the table's, with "unfiled" first when the filing
// habit was found.
std::vector<std::string_view> zuSuggestOrderFor(const zuPattern& p);
// The words naming a backed-off kind; empty for an unknown kind.
std::string zuSuggestKindWords(std::string_view kind);
bool zuSuggestKnown(std::string_view kind);
// "read from your own base on this computer — " and the items' sources
// (empty ones and repeats left out) joined by "; ".
std::string zuSuggestCitation(const std::vector<ZUSuggestion>& items);
// The list from the rules' results by kind (only found ones count), the
// ledger's dismissal counts and the habits.
ZUSuggestions zuAssembleSuggestions(const std::map<std::string, ZUSuggestion, std::less<>>& found,
                                    const std::map<std::string, int64_t>& dismissals, const zuPattern& p);

// The rules that read only what they are given; list is the capability
// list the cards are built from, docs the library newest first.
ZUSuggestion zuSuggestEmptySources(const appmanifest::Loaded& list, const std::vector<indexer::DocRecord>& docs);
ZUSuggestion zuSuggestStaleNote(const appmanifest::Loaded& list, const ZUBase& base);
ZUSuggestion zuSuggestTopicInstruction(const appmanifest::Loaded& list, const ZUBase& base,
                                       const std::vector<indexer::DocRecord>& docs);
ZUSuggestion zuSuggestReviewWaiting(const appmanifest::Loaded& list, const ZUBase& base);
ZUSuggestion zuSuggestUntagged(const appmanifest::Loaded& list, const ZUBase& base,
                               const std::vector<indexer::DocRecord>& docs);
ZUSuggestion zuSuggestDuplicates(const appmanifest::Loaded& list, const ZUBase& base,
                                 const std::vector<indexer::DocRecord>& docs);
// The unfiled rule: a collection a folder of unfiled sources matches, else
// the filing habit's collection, else the list of collections.
ZUSuggestion zuSuggestUnfiled(const appmanifest::Loaded& list, const ZUBase& base,
                              const std::vector<indexer::DocRecord>& docs, const zuPattern& pattern);
// The collection a folder of unfiled sources matches (as the collection list
// spells it), its sources in unfiled order and the folder as written; of
// equal groups the collection smallest in byte order. nullopt: none.
struct zuFolderMatch {
  std::string collection;
  std::vector<ZUBaseDoc> sources;
  std::string folder;
};
std::optional<zuFolderMatch> zuFolderFiling(const std::vector<std::string>& collections,
                                            const std::vector<ZUBaseDoc>& unfiled,
                                            const std::vector<indexer::DocRecord>& docs);
// The gap rule over the gap log's subjects asked at least three times.
ZUSuggestion zuSuggestGapOf(const appmanifest::Loaded& list, const std::vector<zuGap>& gaps);

// The card writing a comparison of two titles into Work's question box;
// empty when either title is blank or the box is missing.
ZUCandidate zuCompareCandidate(const appmanifest::Loaded& list, std::string_view first, std::string_view second);
// The trimmed text when it has at most limit code points, else its first
// limit code points, trimmed again, and "…".
std::string zuFirstWords(std::string_view text, size_t limit);
// Titles that count as the same: lower-cased and trimmed, a short extension
// (at most 4 bytes after the last point, which is not the first character)
// cut, white-space runs made single blanks.
std::string zuTitleKey(std::string_view title);
// The folder a source came from: for "http://" or "https://" origins the
// host (with its port, without a leading "www."); otherwise the name of the
// folder holding the last element, forward slashes only; empty when none.
std::string zuFolderName(std::string_view origin);

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::ZUSuggestion> {
  static constexpr std::string_view Name = "ZUSuggestion";
  static auto Fields() {
    using T = server::ZUSuggestion;
    return std::tuple{Field("kind", &T::Kind),     Field("says", &T::Says),
                      Field("why", &T::Why),       Field("source", &T::Source),
                      Field("pattern", &T::Pattern, OmitEmpty), Field("candidate", &T::Candidate)};
  }
};
template <>
struct Record<server::ZUSuggestions> {
  static constexpr std::string_view Name = "ZUSuggestions";
  static auto Fields() {
    using T = server::ZUSuggestions;
    return std::tuple{Field("noticed", &T::Noticed),
                      Field("headline", &T::Headline),
                      Field("items", &T::Items),
                      Field("more", &T::More, OmitEmpty),
                      Field("quiet", &T::Quiet, OmitEmpty),
                      Field("backed_off", &T::BackedOff, OmitEmpty),
                      Field("route", &T::Route),
                      Field("stage", &T::Stage),
                      Field("citation", &T::Citation)};
  }
};
template <>
struct Record<server::zuDismissRequest> {
  static constexpr std::string_view Name = "zuDismissRequest";
  static auto Fields() {
    using T = server::zuDismissRequest;
    return std::tuple{Field("kind", &T::Kind, OmitEmpty), Field("kinds", &T::Kinds, OmitEmpty)};
  }
};
}  // namespace vemo::core::json
