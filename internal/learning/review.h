// Working-knowledge review: how the person's edits, approvals, pauses and
// resumes move a note between "candidate", "validated", "paused" and
// "stale", and how notes (and pending note proposals) become stale when the
// documents they rest on change or go. The operations are methods of
// Learning (learning.h) and run the note change sequence; here is the pure
// helper they share. Stateless; safe from any thread.
#pragma once

#include <set>
#include <string>

#include "internal/learning/learning.h"

namespace vemo::learning {

// True when one of the note's DocIDs, or the DocID of one of its
// SourceRefs, is in docIDs (exact text).
bool patternUsesAny(const Pattern& note, const std::set<std::string, std::less<>>& docIDs);

}  // namespace vemo::learning
