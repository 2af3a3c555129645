// The safety marker of the learning store's cross-store transactions and the
// snapshot and restore of learned points. A change that touches
// learning.json and the vector store arms the marker learning_unhealthy.json
// (created exclusively, read back, its folder flushed) before the vector
// store is touched, and removes it only when both stores are known to
// agree; removal first moves it to "<marker>.clearing-<token>". Either file
// found at start makes the store unhealthy until a person has repaired both
// stores and deleted it. The transaction operations are methods of Learning
// (learning.h).
//
// The functions hold no state; callers serialise changes (the write side of
// Learning's change lock).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/learning/learning.h"
#include "internal/persist/persist.h"
#include "internal/store/point.h"

namespace vemo::learning {

inline constexpr std::string_view kLearningFile = "learning.json";
// The notes added since learning.json was last written whole, one line of
// JSON per transaction after a first line naming the learning.json it
// continues (its SHA-256). A name ending in ".json" makes a backup carry it
// with learning.json, and a restore put it back or remove it with the other
// data files; it sorts before learning.json, so a copy of the two in name
// order never pairs a newer journal with an older learning.json.
inline constexpr std::string_view kLearningJournalFile = "learning-journal.json";
inline constexpr std::string_view kUnsafeMarkerFile = "learning_unhealthy.json";
inline constexpr std::string_view kTxnKind = "cross_store_transaction";
inline constexpr std::string_view kClearingInfix = ".clearing-";

// The names of the transactions that remove one record, each followed by
// the record's id in the marker's operation.
inline constexpr std::string_view kOpDeleteLesson = "delete lesson ";
inline constexpr std::string_view kOpDeleteNote = "delete working knowledge ";

// The safety check: none when there is neither a marker nor a detached
// marker beside it; otherwise the reason the store is unsafe.
core::Error loadLearningUnsafeMarker(const std::string& path, const persist::fileOps& ops);

// Decodes a marker; refuses a current-form marker that is not a verifiable
// cross-store transaction.
core::Result<learningUnsafeMarker> decodeLearningUnsafeMarker(std::string_view raw);

// Exactly 32 hexadecimal digits (either case).
bool validLearningTxnToken(std::string_view token);
// 32 lower-case hexadecimal digits from the secure random source.
core::Result<std::string> newLearningTxnToken();

// Creates the marker exclusively with mode 0600 and flushes it and its
// folder. A committed error (persist::IsCommitted) means the marker exists.
core::Error createLearningUnsafeMarker(const std::string& path, const learningUnsafeMarker& marker,
                                       const persist::fileOps& ops);
// Removes the marker of this token: renames it to its detached name, reads
// that back, and deletes it. A mismatch puts the marker back (hard link) and
// fails; a failure between rename and deletion leaves the detached file.
core::Error clearLearningUnsafeMarker(const std::string& path, const std::string& token, const persist::fileOps& ops);

// Replaces every point of docID with points (none: deletes them all).
core::Error restoreLearningPoints(const store::Client& store, const std::string& docID,
                                  const std::vector<store::Point>& points);
// The points of each doc id, in order; stops at the first failure.
core::Result<std::vector<learningPointSnapshot>> snapshotLearningPoints(const store::Client& store,
                                                                        const std::vector<std::string>& docIDs);
// Restores each snapshot in order; every failure is reported, joined.
core::Error restoreLearningSnapshots(const store::Client& store, const std::vector<learningPointSnapshot>& snapshots);

}  // namespace vemo::learning
