// Presentation of one machine-made link between documents (an entry of a
// document summary's "related_docs" or "contradicts" list) against the
// current manifest: the link is copied, its evidence entries are decorated
// with each document's current title and content hash, and it is marked
// outdated, with a reason the person can read, when its evidence is
// incomplete or a document has changed or left the library since.
//
// Stored links are untrusted data: any value is presented, never rejected.
// The function reads the manifest only through Manifest::Get (which takes
// the manifest's own lock) and is otherwise pure: safe from any thread.
#pragma once

#include <string_view>

#include "internal/core/json_value.h"
#include "internal/indexer/manifest.h"

namespace vemo::agent {

// The reasons, in the order they are checked; the first one found is given.
inline constexpr std::string_view connectionReasonNoCreation =
    "Creation evidence is unavailable for this older suggestion.";
inline constexpr std::string_view connectionReasonNoEvidence =
    "Content-version evidence is unavailable for this suggestion.";
inline constexpr std::string_view connectionReasonMissingVersion =
    "A recorded content version is missing from this suggestion.";
inline constexpr std::string_view connectionReasonChanged = "A source has changed since this suggestion was created.";
inline constexpr std::string_view connectionReasonGone =
    "A source used by this suggestion is no longer in the library.";
inline constexpr std::string_view connectionReasonIncomplete =
    "The two source versions are not fully recorded for this suggestion.";

// The presented link, a new JSON map: every key of the stored link, then
// "machine_generated" true, "evidence" (decorated copies of the stored
// entries, or an empty list when the stored evidence is not a list of
// objects), "outdated", and "outdated_reason" only when outdated.
// manifest may be null (every document then counts as gone); an edge that
// is not an object (null for an absent link) is presented as an empty link.
// The edge is only read, however deep or large.
core::json::Value PresentMachineConnection(const indexer::Manifest* manifest, std::string_view sourceID,
                                           const core::json::Value& edge);

}  // namespace vemo::agent
