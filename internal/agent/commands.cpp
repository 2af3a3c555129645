/*
 * Turns chat messages that begin with "!" into replies, and separately turns a user's correction
 * into a proposed lesson. The dispatcher picks a handler by prefix or exact text; handlers read
 * the policy, learning store, telemetry and model through the agent's pointers, testing each one
 * they dereference because it may be null. Problems come back as reply text rather than as an
 * error to the caller. Model-drafted policies and lessons are handed to the learning store as
 * proposals for approval, while "!learn" adds its remark directly. The evidence mode decides
 * whether analysis may run and how a learned remark is confirmed.
 */
#include "internal/agent/commands.h"

#include "internal/core/log.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "internal/agent/analysis.h"
#include "internal/agent/telemetry.h"
#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/learning/lessons.h"
#include "internal/learning/policy_store.h"
#include "internal/llm/llm.h"

namespace vemo::agent {
namespace {

// The whole JSON is demanded because the reply is decoded as a complete policy, not merged into
// the current one as a patch.
constexpr std::string_view kRuleSystem =
    "You edit a JSON policy for a retrieval agent. Reply with the FULL updated JSON only, no commentary.";
constexpr std::string_view kTuneSystem =
    "You tune a retrieval policy from usage telemetry. Reply with the FULL updated policy JSON only. Change only "
    "values the telemetry clearly justifies (min_score, top_k, skip_judge_above, max_retries, use_llm_router, "
    "global_keywords); keep everything else identical.";
// NONE is the agreed answer for no lesson; draftLesson compares against that word, so the two must
// change together.
constexpr std::string_view kLessonSystem =
    "You extract one reusable lesson from a user's correction. Reply with only the lesson sentence, or NONE.";

// The scope prefix of "!learn": "@kind:value" and white space at the very
// start. Latin-1 matching treats each byte as one character, so a value
// with invalid UTF-8 still ends at the first white space.
const RE2& scopePattern() {
  // Built once on first use and then shared, since compiling a pattern costs far more than
  // matching it. Initialisation of a function-local static is thread-safe.
  static const RE2 re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return RE2(R"(^@(\w+):(\S+)\s+)", o);
  }();
  return re;
}

// Sets the flag that marks a reply as a command's result; handlers here build their replies
// through it so that none forgets the flag.
Reply commandReply(std::string answer) {
  Reply r;
  r.Answer = std::move(answer);
  r.Command = true;
  return r;
}

// Without a policy store the built-in defaults stand in, so callers always get a usable policy and
// need no null test of their own.
learning::Policy currentPolicy(const Agent& agent) {
  return agent.Policies ? agent.Policies->Get() : learning::DefaultPolicy();
}

core::Result<std::string> policyJSON(const learning::Policy& p) { return core::json::MarshalIndent(p, "", "  "); }

core::Error noLearningStore() { return core::NewError("the learning store is not available"); }
core::Error noModel() { return core::NewError("the model client is not available"); }

// Decodes a drafted rulebook into an empty record, so that a key the model
// leaves out keeps its empty value.
std::optional<learning::Policy> decodeDraftedPolicy(std::string_view text) {
  learning::Policy p;
  // Unmarshal returns an error that tests true on failure, so this is the failing branch.
  if (core::json::Unmarshal(text, p)) return std::nullopt;
  return p;
}

// The reply to a change of the learning store that failed: what failed and
// why, or, when the store needs repair, the person's sentence that says what
// to do (the store's own error says only that it is unhealthy).
Reply learningChangeFailed(const Agent& agent, std::string_view what, const core::Error& err) {
  // A store with a persistence error gets the repair sentence whatever the failed change was; the
  // specific cause then goes only to the log.
  if (agent.Learning && agent.Learning->PersistenceError()) {
    core::Logf("{}{}", what, err.message());
    return commandReply(std::string(learning::RepairFirstRefusal));
  }
  return commandReply(std::string(what) + err.message());
}

Reply learnCommand(const Agent& agent, const core::Context& ctx, std::string_view rest) {
  std::string text = learning::instructionText(rest);
  std::string scope = "global";
  std::string remark = text;
  // These pieces point into text, which must stay alive and unchanged until scope and remark have
  // been copied out.
  re2::StringPiece kind, value;
  re2::StringPiece input(text);
  // Consume matches at the start and moves input past the match. With text "@team:sales quote net
  // prices", kind is "team", value is "sales", the scope becomes "team:sales" and the remark
  // "quote net prices". When nothing matches, as for "@team:sales" with no white space after it,
  // the whole text stays the remark under the global scope.
  if (RE2::Consume(&input, scopePattern(), &kind, &value)) {
    scope = std::string(kind.data(), kind.size()) + ":" + std::string(value.data(), value.size());
    remark = std::string(core::TrimSpace(std::string_view(input.data(), input.size())));
  }
  // Tested after the scope is removed and before the store is touched, so an empty remark gets the
  // usage text even when there is no store.
  if (remark.empty()) return commandReply(std::string(learnUsageText));
  if (!agent.Learning) return commandReply("Couldn't store the lesson: " + noLearningStore().message());
  learning::LessonResult res = agent.Learning->AddLesson(ctx, remark, scope);
  if (res.err) return learningChangeFailed(agent, "Couldn't store the lesson: ", res.err);
  return commandReply(learnedConfirmation(res.lesson, currentEvidenceMode(agent)));
}

// Sends the current policy and the instruction to the model, decodes the reply and files it as a
// proposal; the policy in force is not changed here.
Reply ruleCommand(const Agent& agent, const core::Context& ctx, std::string_view rest) {
  std::string instruction(core::TrimSpace(rest));
  auto current = policyJSON(currentPolicy(agent));
  if (!current) return commandReply("Couldn't draft the rule change: " + current.error().message());
  if (!agent.LLM) return commandReply("Couldn't draft the rule change: " + noModel().message());
  std::string prompt = "Current policy:\n" + *current + "\n\nApply this instruction to the policy: " + instruction;
  auto out = agent.LLM->GenerateJSON(ctx, kRuleSystem, prompt);
  if (!out) return commandReply("Couldn't draft the rule change: " + out.error().message());
  std::string_view cleaned = core::TrimSpace(*out);
  // Strips a Markdown code fence in steps whose order matters: the backticks go first, then the
  // white space they enclosed, and only then can "json" be at the front. A reply of "```json", a
  // line feed, "{}", a line feed and "```" ends as a line feed and "{}", and JSON allows that
  // leading white space.
  cleaned = core::Trim(cleaned, "`");
  cleaned = core::TrimSpace(cleaned);
  cleaned = core::TrimPrefix(cleaned, "json");
  auto drafted = decodeDraftedPolicy(cleaned);
  if (!drafted) return commandReply("The drafted policy wasn't valid JSON \u2014 try rephrasing the instruction.");
  if (!agent.Learning) return commandReply("Couldn't save the drafted rulebook change: " + noLearningStore().message());
  learning::Proposal p;
  p.Kind = "policy";
  p.Summary = "Rule change: " + instruction;
  p.Policy = std::move(*drafted);
  learning::ProposalResult res = agent.Learning->AddProposal(std::move(p));
  if (res.err) return learningChangeFailed(agent, "Couldn't save the drafted rulebook change: ", res.err);
  Reply r =
      commandReply("Drafted a rulebook change: \"" + instruction + "\". Review and approve it on the Learning screen.");
  r.Proposal = std::move(res.proposal);
  return r;
}

// A missing store reads the same as an empty one. Numbers start at 1 and follow the order in which
// the store lists the lessons.
Reply lessonsCommand(const Agent& agent) {
  std::vector<learning::Lesson> lessons;
  if (agent.Learning) lessons = agent.Learning->List();
  if (lessons.empty()) return commandReply("The notepad is empty. Teach me with `!learn <remark>`.");
  std::string out = "Learned remarks:\n";
  for (size_t i = 0; i < lessons.size(); ++i) {
    out += fmt::format("{}. [{}] {}\n", i + 1, lessons[i].Scope, lessons[i].Text);
  }
  return commandReply(std::move(out));
}

Reply rulesCommand(const Agent& agent) {
  // One copy supplies both the version and the text, so the heading cannot disagree with the JSON
  // below it.
  learning::Policy p = currentPolicy(agent);
  auto text = policyJSON(p);
  if (!text) return commandReply("Couldn't show the rulebook: " + text.error().message());
  return commandReply("Current rulebook (v" + std::to_string(p.Version) + "):\n" + *text);
}

Reply consolidateCommand(const Agent& agent, const core::Context& ctx) {
  if (!agent.Learning) return commandReply("Consolidation failed: " + noLearningStore().message());
  auto out = agent.Learning->Consolidate(ctx);
  if (!out) return learningChangeFailed(agent, "Consolidation failed: ", out.error());
  return commandReply(std::move(*out));
}

Reply tuneCommand(const Agent& agent, const core::Context& ctx) {
  if (!agent.Telemetry) return commandReply("Telemetry is not wired.");
  // The snapshot is taken once, so the question count tested here, the JSON sent to the model and
  // the count in the proposal's summary describe the same moment.
  TelemetrySnapshot snap = agent.Telemetry->Snapshot();
  // Too little data ends the command before the model is called; a count equal to the minimum goes
  // on.
  if (snap.questions < minTuneQuestions) {
    return commandReply(fmt::format(
        "Only {} question(s) logged \u2014 self-calibration needs at least 10 to say anything honest. Keep using "
        "the chat.",
        snap.questions));
  }
  auto current = policyJSON(currentPolicy(agent));
  if (!current) return commandReply("Couldn't draft the tuning: " + current.error().message());
  if (!agent.LLM) return commandReply("Couldn't draft the tuning: " + noModel().message());
  std::string prompt =
      "Usage telemetry:\n" + snap.json + "\n\nCurrent policy:\n" + *current + "\n\nPropose the improved policy:";
  auto out = agent.LLM->GenerateJSON(ctx, kTuneSystem, prompt);
  if (!out) return commandReply("Couldn't draft the tuning: " + out.error().message());
  auto drafted = decodeDraftedPolicy(core::TrimSpace(*out));
  if (!drafted) return commandReply("The drafted policy wasn't valid JSON \u2014 try again.");
  if (!agent.Learning) {
    return commandReply("Couldn't save the drafted self-calibration: " + noLearningStore().message());
  }
  learning::Proposal p;
  p.Kind = "policy";
  p.Summary = fmt::format("Self-calibration from {} questions of telemetry", snap.questions);
  p.Policy = std::move(*drafted);
  learning::ProposalResult res = agent.Learning->AddProposal(std::move(p));
  if (res.err) return learningChangeFailed(agent, "Couldn't save the drafted self-calibration: ", res.err);
  Reply r = commandReply(
      "Drafted a self-calibrated rulebook from your usage telemetry. Review and approve it on the Learning screen "
      "(rollback is always one click).");
  r.Proposal = std::move(res.proposal);
  return r;
}

Reply analyzeCommand(const Agent& agent, const core::Context& ctx, std::string_view rest, const Emit& emit) {
  // Strict mode is refused before analyze is called, and the reply records the mode and a local
  // answer.
  if (currentEvidenceMode(agent) == learning::evidenceModeStrict) {
    Reply r = commandReply(std::string(strictAnalyzeRefusalText));
    r.EvidenceMode = std::string(learning::evidenceModeStrict);
    r.AnswerMode = "local";
    return r;
  }
  return analyze(agent, ctx, core::TrimSpace(rest), emit);
}

}  // namespace

// Commands with an argument need the space after their name, and the substr offsets are the
// lengths of those prefixes, so each pair must change together. That space also keeps "!rules"
// from matching "!rule ". The commands without an argument must match exactly: "!tune now" gets
// the help text, as does a bare "!learn".
Reply handleCommand(const Agent& agent, const core::Context& ctx, std::string_view msg, const Emit& emit) {
  if (msg.starts_with("!analyze ")) return analyzeCommand(agent, ctx, msg.substr(9), emit);
  if (msg.starts_with("!learn ")) return learnCommand(agent, ctx, msg.substr(7));
  if (msg.starts_with("!rule ")) return ruleCommand(agent, ctx, msg.substr(6));
  if (msg == "!lessons") return lessonsCommand(agent);
  if (msg == "!rules") return rulesCommand(agent);
  if (msg == "!consolidate") return consolidateCommand(agent, ctx);
  if (msg == "!tune") return tuneCommand(agent, ctx);
  if (msg.starts_with("!forget")) return commandReply(std::string(forgetHintText));
  return commandReply(std::string(commandHelpText));
}

std::string currentEvidenceMode(const Agent& agent) { return currentPolicy(agent).NormalizedEvidenceMode(); }

// Expects a normalised mode, as currentEvidenceMode returns; any value other than strict gets the
// second wording.
std::string learnedConfirmation(const learning::Lesson& lesson, std::string_view evidenceMode) {
  std::string out = "Learned (" + lesson.Scope + "): " + lesson.Text;
  if (evidenceMode == learning::evidenceModeStrict) {
    out += "\nIt is saved, but nothing changes yet: your answer style is Sources only, ";
    out += "which answers from your documents alone and uses no saved instruction. ";
    out += "Choose Guided or Open on the Teach VE MO screen for this instruction to reach an answer.";
  } else {
    out += "\nIt is given to the writer with every Guided or Open answer written on this computer. ";
    out += "Sources only answers from your documents alone, and a Connected AI answer is written from the ";
    out += "approved passages alone, so neither one uses it.";
  }
  return out;
}

// The message is lower-cased but the cues are not, so a cue must be written in lower case to
// match. A cue also counts inside a longer word.
bool looksLikeCorrection(std::string_view msg) {
  std::string lower = core::ToLower(msg);
  for (std::string_view cue : correctionCues) {
    if (core::Contains(lower, cue)) return true;
  }
  return false;
}

std::optional<learning::Lesson> draftLesson(const Agent& agent, const core::Context& ctx, std::string_view msg) {
  if (!agent.LLM) return std::nullopt;
  std::string prompt = "The user corrected the assistant with: \"" + std::string(msg) +
                       "\"\nWrite ONE short general lesson the assistant should remember for the future (or NONE if "
                       "there is no reusable lesson):";
  auto out = agent.LLM->PlumbingGenerate(ctx, kLessonSystem, prompt, false);
  if (!out) return std::nullopt;
  std::string_view text = core::TrimSpace(*out);
  // An overlong lesson is dropped rather than cut, and the limit counts bytes, not characters.
  // NONE is accepted in any letter case.
  if (text.empty() || core::EqualFold(text, "NONE") || text.size() > maxCorrectionLessonBytes) return std::nullopt;
  learning::Lesson lesson;
  lesson.Text = std::string(text);
  lesson.Scope = "global";
  return lesson;
}

// Runs beside an answer that already exists: a failure to save adds a trace line and a status
// event but leaves the answer text alone.
void proposeCorrectionLesson(const Agent& agent, const core::Context& ctx, const learning::Policy& policy,
                             std::string_view msg, Reply& reply, const Emit& emit) {
  // The cheap tests come first, so a cancelled request, a policy with the option off or a message
  // without a cue costs no model call.
  if (ctx.Err() || !policy.ProposeOnCorrection || !looksLikeCorrection(msg)) return;
  std::optional<learning::Lesson> lesson = draftLesson(agent, ctx, msg);
  if (!lesson) return;
  core::Error err;
  if (!agent.Learning) {
    err = noLearningStore();
  } else {
    learning::Proposal p;
    p.Kind = "lesson";
    // The summary copies the lesson's text, so it must be built before the next statement moves
    // the lesson away.
    p.Summary = "Learn from correction: " + lesson->Text;
    p.Lesson = std::move(*lesson);
    learning::ProposalResult res = agent.Learning->AddProposal(std::move(p));
    if (!res.err) {
      reply.Proposal = std::move(res.proposal);
      return;
    }
    err = res.err;
  }
  std::string line = "could not save correction proposal: " + err.message();
  // The trace is optional and may not exist yet, so it is created before the line is appended.
  if (!reply.Trace) reply.Trace.emplace();
  reply.Trace->push_back(line);
  if (emit) emit("status", line);
}

}  // namespace vemo::agent
