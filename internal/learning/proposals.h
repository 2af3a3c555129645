// Proposals: changes to what the system has learned (a lesson, a whole
// rulebook, a working-knowledge note) that wait for the owner's decision.
// They live in Learning's proposal map and in learning.json; approving a
// lesson or note proposal also writes its point as a cross-store
// transaction. The operations are methods of Learning (learning.h); here are
// the pure helpers they share with the review operations. Stateless; safe
// from any thread.
#pragma once

#include <map>
#include <string>

#include "internal/learning/learning.h"

namespace vemo::learning {

// Every field equal, the carried lesson, rulebook or note by content, the
// creation times by their written form (instant and zone).
bool proposalsEqual(const Proposal& a, const Proposal& b);

// p with a new copy of its note marked "stale" with the stale-source
// message, and the message appended to the trimmed summary (after " — "
// when the summary is not empty) unless the summary already holds it. p must
// carry a note.
Proposal staleProposalCopy(const Proposal& p);

// A new map with the same entries.
std::map<std::string, Proposal> cloneProposals(const std::map<std::string, Proposal>& proposals);

}  // namespace vemo::learning
