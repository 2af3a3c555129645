// The text kit of every guide sentence: counts with their nouns, agreeing
// words, capped name lists, a document's display title, a day written in
// English, the sentence that declines to give a number, and the six phrases
// that name where a figure was read. Pure functions, safe from any thread;
// each allocates only its result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/time.h"

namespace vemo::indexer {
struct DocRecord;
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
