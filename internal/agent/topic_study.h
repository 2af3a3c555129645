// Topic study: the cross-perspective analysis run without a person
// watching, for the idle-time gardener. No events are sent; instead of a
// proposal for the person to approve, the comparison is stored directly as a
// working-knowledge note with the status "candidate", reviewed later on the
// Learning screen.
//
// Thread-safe: StudyTopic keeps no state; the learning store serialises
// each of its own operations. The proposal filed by the analysis exists in
// the learning store until the study withdraws it.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vemo::agent {

// Runs the analysis on topic with no event callback. When its reply carries
// a pattern proposal, withdraws the proposal (failure: "withdraw study
// proposal: %w", no note stored) and stores the pattern as a "candidate"
// note, returning that store call's error. Any other reply gives the error
// "study of %q produced no pattern: <first line of the reply>".
core::Error StudyTopic(const Agent& agent, const core::Context& ctx, std::string_view topic);

// The text before the first line break; when there is none, or the text
// begins with one, the whole text cut to its first 120 bytes.
std::string firstLine(std::string_view text);

}  // namespace vemo::agent
