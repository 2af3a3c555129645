// Chat commands and correction lessons. A chat message that begins with "!"
// is a command answered here, without retrieval: it stores or lists lessons,
// shows the rulebook, asks the generation model to draft a rulebook change
// or a self-calibrated rulebook for approval, reviews the lessons, or starts
// a cross-perspective analysis. The correction-lesson step of an ordinary
// answer drafts one reusable lesson from a message that reads like a
// correction and files it as a proposal.
//
// Thread-safe: the functions keep no state of their own; the stores and the
// telemetry they reach guard themselves, and no lock is held across a model
// call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/agent/answer.h"
#include "internal/agent/emit.h"
#include "internal/core/context.h"
#include "internal/learning/learning.h"
#include "internal/learning/policy.h"

namespace vemo::agent {

// The reply texts that tests and callers compare against.
inline constexpr std::string_view commandHelpText =
    "Commands: !analyze <topic> \u00b7 !learn <remark> \u00b7 !learn @book:x <remark> \u00b7 !rule <instruction> "
    "\u00b7 !tune \u00b7 !lessons \u00b7 !rules \u00b7 !consolidate";
inline constexpr std::string_view forgetHintText =
    "Delete specific lessons on the Learning screen (each has a remove button).";
inline constexpr std::string_view learnUsageText = "Usage: !learn [@book:title | @topic:word] <remark>";
inline constexpr std::string_view strictAnalyzeRefusalText =
    "Sources-only mode cannot run !analyze because analysis creates derived knowledge. Switch to Guided or Open "
    "mode to use this command.";

// The lower-cased substrings that mark a message as a correction.
inline constexpr std::string_view correctionCues[] = {
    "no,", "no.", "that's wrong", "thats wrong", "incorrect", "not right", "actually,", "you're wrong", "not what i",
};

// A drafted correction lesson longer than this many bytes is discarded.
inline constexpr size_t maxCorrectionLessonBytes = 300;
// Self-calibration needs at least this many logged questions.
inline constexpr int64_t minTuneQuestions = 10;

// Answers one command (msg already trimmed, beginning with "!"). The
// message is dispatched by case-sensitive tests in a fixed order:
// "!analyze ", "!learn ", "!rule " prefixes; exactly "!lessons", "!rules",
// "!consolidate", "!tune"; a "!forget" prefix (a hint); anything else gets
// the help text. "!analyze" is refused in strict mode before any search,
// and otherwise runs the cross-perspective analysis. Every failure is a reply text; the reply always has
// Command set and is never marked complete. Nothing is stored when a
// command fails before its store call.
Reply handleCommand(const Agent& agent, const core::Context& ctx, std::string_view msg, const Emit& emit);

// The normalised evidence mode of the current rulebook ("strict", "guided"
// or "open"); the built-in default rulebook when the agent has no rulebook
// store.
std::string currentEvidenceMode(const Agent& agent);

// The reply for a stored lesson: "Learned (scope): text" and a second line
// saying which answers use it in that evidence mode.
std::string learnedConfirmation(const learning::Lesson& lesson, std::string_view evidenceMode);

// True when the lower-cased message contains a correction cue anywhere.
bool looksLikeCorrection(std::string_view msg);

// Asks the routing model for one reusable lesson from a correction. None
// when the request fails, or the trimmed reply is empty, "none" in any
// letter case, or longer than maxCorrectionLessonBytes; otherwise the
// trimmed reply with scope "global", no id and no creation time.
std::optional<learning::Lesson> draftLesson(const Agent& agent, const core::Context& ctx, std::string_view msg);

// The correction-lesson step at the end of an answer written from the
// library's passages. Runs only while ctx is live, when policy (the
// rulebook the answer ran with) has ProposeOnCorrection and msg looks like
// a correction; a drafted lesson is filed as a "lesson" proposal and set as
// reply.Proposal. A refused proposal adds "could not save correction
// proposal: <error>" to reply.Trace and sends it as a "status" event; the
// reply then has no proposal.
void proposeCorrectionLesson(const Agent& agent, const core::Context& ctx, const learning::Policy& policy,
                             std::string_view msg, Reply& reply, const Emit& emit);

}  // namespace vemo::agent
