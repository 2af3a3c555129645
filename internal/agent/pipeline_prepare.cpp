// The run record, the fixed stop replies, question preparation and routing,
// and Agent::answerWithOptions, which runs the three stages in order.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "internal/agent/answer_material.h"
#include "internal/agent/commands.h"
#include "internal/agent/connected_bounds.h"
#include "internal/agent/fixed_replies.h"
#include "internal/agent/followup.h"
#include "internal/agent/pipeline.h"
#include "internal/agent/search_query.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/learning/learning.h"
#include "internal/learning/policy_store.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"

namespace vemo::agent {

namespace {

constexpr std::string_view libraryCheckedSummary = "Checked your local library. No answer-writing AI call was used.";

// %q of the text cut to the trace's quote length.
std::string quoteForTrace(std::string_view text) {
  // The cut comes before the quoting, so escapes and quotation marks can make the result longer
  // than traceQuoteBytes. Cutting at a rune boundary keeps a multi-byte character whole.
  return core::Quote(core::TruncateAtRuneBoundary(text, traceQuoteBytes));
}

// Sets only these four fields and leaves the rest of the Reply at its defaults; callers add flags
// such as NeedsGeneralPermission themselves.
Reply stopReply(std::string answer, std::string summary, std::vector<std::string> trace, std::string evidenceMode) {
  Reply r;
  r.Answer = std::move(answer);
  r.ResourceSummary = std::move(summary);
  r.Trace = std::move(trace);
  r.EvidenceMode = std::move(evidenceMode);
  return r;
}

double seconds(core::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

bool isExactGreeting(std::string_view msg) {
  // The whole normalized message has to match, so a greeting followed by a question goes on to the
  // search.
  const std::string n = normalizeSearchQuery(msg);
  return n == "hi" || n == "hey" || n == "hello" || n == "good evening" || n == "good morning";
}

Reply evidenceOnlyReply(std::vector<std::string> trace, std::string evidenceMode) {
  return stopReply(
      "VE MO did not find enough usable document evidence to answer. Try rephrasing the question or add the relevant "
      "material.",
      std::string(libraryCheckedSummary), std::move(trace), std::move(evidenceMode));
}

Reply permissionReply(std::vector<std::string> trace, std::string evidenceMode) {
  Reply r = stopReply(
      "VE MO did not find enough usable document evidence to answer, so it stopped here. You can rephrase, add "
      "material, or choose whether to use general knowledge for this answer.",
      std::string(libraryCheckedSummary), std::move(trace), std::move(evidenceMode));
  // This flag, not the wording, is what sets the reply apart from evidenceOnlyReply for the code
  // that receives it.
  r.NeedsGeneralPermission = true;
  return r;
}

namespace {

std::string wordingSummary(bool rewrite) {
  return rewrite ? "Checked your local library. VE MO's standalone search version could not be verified. No "
                   "answer-writing AI call was used."
                 : "Checked your local library. That wording could not be verified. No answer-writing AI call was "
                   "used.";
}

}  // namespace

Reply wordingEvidenceOnlyReply(std::vector<std::string> trace, std::string evidenceMode, bool rewrite) {
  std::string answer =
      rewrite ? "VE MO could not find support for the standalone search version it made from this follow-up, so it "
                "could not verify that search wording against your documents. Try restating the follow-up as a "
                "complete question or naming the exact topic or source."
              : "VE MO could not find support for the question as worded, so it could not verify that wording against "
                "your documents. Try naming the exact topic or source.";
  return stopReply(std::move(answer), wordingSummary(rewrite), std::move(trace), std::move(evidenceMode));
}

Reply wordingPermissionReply(std::vector<std::string> trace, std::string evidenceMode, bool rewrite) {
  std::string answer =
      rewrite ? "VE MO could not find support for the standalone search version it made from this follow-up, so it "
                "could not verify that search wording against your documents and stopped here. Try restating the "
                "follow-up as a complete question, naming the exact topic or source, or choosing whether to use "
                "general knowledge for this answer."
              : "VE MO could not find support for the question as worded, so it could not verify that wording against "
                "your documents and stopped here. Try naming the exact topic or source, or choose whether to use "
                "general knowledge for this answer.";
  Reply r = stopReply(std::move(answer), wordingSummary(rewrite), std::move(trace), std::move(evidenceMode));
  r.NeedsGeneralPermission = true;
  return r;
}

// The agent, context and options are kept by reference, so they must outlive the run. Changes made
// to the options through the run reach the caller's object.
answerRun::answerRun(const Agent& a, const core::Context& c, AnswerOptions& o, Emit e)
    : agent(a), ctx(c), opts(o), emit(std::move(e)) {
  // An empty callback is replaced by one that does nothing, so note and stage can call emit
  // without a check.
  if (!emit) emit = [](std::string_view, std::string_view) {};
  // A writer given for this answer takes precedence over the agent's own model client. The result
  // is still null when neither is set.
  writer = opts.Writer;
  if (!writer) writer = agent.LLM;
}

void answerRun::note(std::string line) {
  // Copied rather than moved, because the next line still sends the text.
  trace.push_back(line);
  emit("status", line);
}

void answerRun::stage(std::string_view text) const { emit("status", text); }

std::optional<Reply> answerRun::stopped(std::optional<std::vector<Source>> withSources) const {
  // The second member of the pair tells whether the run has to stop; when it is false the reply is
  // discarded. The trace so far goes along, so a stopped answer still shows the steps taken.
  auto [reply, stop] = stoppedAnswerReply(ctx, opts, std::move(withSources), trace, evidenceMode);
  if (!stop) return std::nullopt;
  return std::move(reply);
}

void answerRun::logTelemetry(const TelemetryEvent& ev) const {
  if (agent.Telemetry) agent.Telemetry->Log(ev);
}

Reply generalKnowledgeAnswer(answerRun& run, std::string_view afterApproval, bool wordingUnverifiable,
                             bool standaloneRewriteUsed) {
  // Approval is sought only when Connected AI was requested and not yet approved. The context is
  // checked before asking and again afterwards, because it can end during that step.
  if (run.opts.ConnectedRequested && !run.opts.ConnectedApproved) {
    if (auto r = run.stopped()) return std::move(*r);
    run.note("local check complete \u2014 waiting for your connected-AI approval");
    // A returned reply ends the run here, before any answer is written; an empty result lets it
    // continue.
    if (auto preview = authorizeConnected(run.ctx, run.opts, run.trace, run.evidenceMode, run.msg, {})) {
      return std::move(*preview);
    }
    if (auto r = run.stopped()) return std::move(*r);
  }
  // Noted only at this point, so the trace does not announce a general answer when the approval
  // step ended the run.
  if (!afterApproval.empty()) run.note(std::string(afterApproval));
  const std::string mode = answerMode(run.opts);
  const bool connected = mode == "connected";
  // The writer has to be announced before it is used. When that is refused, the stop reply is
  // returned without looking at its flag, since no answer can be written any more.
  if (!beginAnswerWriter(run.ctx, run.opts, connected)) {
    return stoppedAnswerReply(run.ctx, run.opts, std::nullopt, run.trace, run.evidenceMode).first;
  }
  return fallbackAnswerWithReasonTiming(run.ctx, run.msg, run.history, run.emit, run.trace, run.evidenceMode,
                                        run.writer, mode, answerBudget(run.opts, connected),
                                        answerHeartbeatInterval(run.opts), wordingUnverifiable, standaloneRewriteUsed);
}

namespace {

// The standalone search version of a follow-up, when the helper model gives
// a usable one.
void condenseFollowUp(answerRun& run) {
  // Each early return leaves searchQuery as the caller set it, equal to searchQuestion, so a
  // failed rewrite costs only the rewrite and not the answer.
  if (!run.agent.LLM) return;
  const std::string conversation = renderHistory(run.history, 3);
  std::string prompt = "Conversation:\n";
  prompt += conversation;
  prompt += "Follow-up: ";
  prompt += run.msg;
  prompt += "\nStandalone version:";
  core::Result<std::string> raw = run.agent.LLM->PlumbingGenerate(
      run.ctx,
      "You rewrite follow-up questions to be standalone and searchable. Reply with only the rewritten question.",
      prompt, false);
  // A rewrite that arrives after the context has ended is ignored; the caller checks for the stop
  // right after this function.
  if (run.ctx.Done() || !raw) return;
  const std::string_view rewrite = core::TrimSpace(*raw);
  // A rewrite of 299 bytes is accepted, one of 300 is not. A long reply is more likely an
  // explanation than a search question.
  if (rewrite.empty() || rewrite.size() >= maxStandaloneRewriteBytes) return;
  run.note(fmt::format("follow-up condensed: {} -> {}", quoteForTrace(run.searchQuestion), quoteForTrace(rewrite)));
  // Only the text to be embedded changes. Routing and filters keep reading searchQuestion, the
  // user's own wording.
  run.searchQuery = std::string(rewrite);
  run.standaloneRewriteUsed = true;
}

// LOCAL or GLOBAL, and why; true when the helper model was asked.
bool chooseRoute(answerRun& run) {
  // The order gives precedence: a global keyword of the rulebook beats the direct question rule,
  // and the model is asked only when neither decides, the rulebook allows it and a client exists.
  if (run.pol.MatchGlobal(run.searchQuestion)) {
    run.route = "GLOBAL";
    run.how = "keyword rule";
  } else if (prefersLocalRoute(run.searchQuestion)) {
    run.route = "LOCAL";
    run.how = "direct question rule";
  } else if (run.pol.UseLLMRouter && run.agent.LLM) {
    std::string prompt =
        "Does this question ask about themes, comparisons or patterns ACROSS many documents (GLOBAL), or about "
        "specific facts likely found in one place (LOCAL)?\nQuestion: ";
    prompt += run.searchQuestion;
    prompt += "\nAnswer LOCAL or GLOBAL:";
    core::Result<std::string> raw = run.agent.LLM->PlumbingGenerate(
        run.ctx, "You classify questions for a retrieval system. Answer with exactly one word.", prompt, false);
    // Searches for the word anywhere and in any letter case, so "Global." counts. A failed call or
    // another reply falls back to LOCAL.
    if (raw && core::ToUpper(*raw).find("GLOBAL") != std::string::npos) {
      run.route = "GLOBAL";
      run.how = "llm router";
    } else {
      run.route = "LOCAL";
      run.how = "keyword rule";
    }
    // True even when the call failed: the caller needs to know that time was spent on a model, so
    // that it checks the context again.
    return true;
  } else {
    run.route = "LOCAL";
    run.how = "keyword rule";
  }
  return false;
}

// The concept ids that restrict the first search, when concept routing
// applies and finds a usable concept.
std::optional<Reply> routeByConcept(answerRun& run) {
  // An unknown count is -1 and therefore fails the size test as a small library does. Exactly 3000
  // points are still too few, 3001 are enough.
  if (run.route != "LOCAL" || run.baseCount <= conceptRoutingMinPoints || !run.pol.AllowsDerivedKnowledge()) {
    run.note("concept routing skipped \u2014 it needs a local question, a large library, and Working Knowledge");
    return std::nullopt;
  }
  if (auto r = run.stopped()) return r;
  // Starts out as an error, so a missing store takes the same path as a failed search.
  core::Result<std::vector<store::Hit>> found = std::unexpected(core::NewError("no vector store"));
  if (run.agent.Store) {
    found = run.agent.Store->Search(run.qvec, store::EqualsFilter({{"level", core::json::Value("concept")}}),
                                    conceptRoutingLimit);
  }
  // Checked before the search result, so that a search cut short by the end of the context is not
  // noted as routing being unavailable.
  if (auto r = run.stopped()) return r;
  constexpr std::string_view noConcept = "concept routing found no usable concept \u2014 searching the whole base";
  if (!found) {
    // Not fatal: conceptIDs stays empty, which leaves the first search unrestricted.
    run.note("concept routing unavailable \u2014 searching the whole base instead");
    return std::nullopt;
  }
  // Only the front hit is tested, which relies on the best score coming first. With scores 0.45
  // and 0.30 both concepts are used; with 0.39 in front neither is.
  if (found->empty() || found->front().Score < conceptRoutingMinScore) {
    run.note(std::string(noConcept));
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const store::Hit& h : *found) {
    auto cid = h.Payload.find("cid");
    // A concept without a usable id cannot restrict a search, so it is passed over.
    if (cid == h.Payload.end() || !cid->second.IsString() || cid->second.String().empty()) continue;
    run.conceptIDs.push_back(cid->second.String());
    auto title = h.Payload.find("title");
    if (title != h.Payload.end() && title->second.IsString() && !title->second.String().empty()) {
      // Titles serve the trace line only. A concept without one still restricts the search, so
      // there may be fewer names than ids.
      names.emplace_back(core::TrimPrefix(title->second.String(), "concept: "));
    }
  }
  if (run.conceptIDs.empty()) {
    run.note(std::string(noConcept));
  } else {
    run.note("concept routing: " + core::JoinStrings(names, ", "));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Reply> prepareQuestion(answerRun& run, const std::string& message, const std::vector<Turn>& history) {
  run.msg = std::string(core::TrimSpace(message));
  // Commands and greetings are handled before the rulebook is loaded and the library counted, so
  // they work without either and carry no trace from this run.
  if (run.msg.starts_with("!")) return handleCommand(run.agent, run.ctx, run.msg, run.emit);
  if (isExactGreeting(run.msg)) {
    Reply r;
    r.Answer = std::string(greetingAnswer);
    r.AnswerMode = "local";
    r.ResourceSummary = std::string(greetingSummary);
    r.answerComplete = true;
    return r;
  }

  run.pol = run.agent.Policies ? run.agent.Policies->Get() : learning::DefaultPolicy();
  run.evidenceMode = run.pol.NormalizedEvidenceMode();
  // The first line says which rulebook ran; it is kept, not sent.
  run.trace.push_back(fmt::format("policy v{} loaded", run.pol.Version));

  if (run.agent.MacedonianFromLatinica) {
    MacedonianReading reading = run.agent.MacedonianFromLatinica(run.msg);
    if (reading.Found) {
      // Replaces the message for the rest of the run, so the dependence checks, the search and the
      // lessons see the converted reading. Commands and greetings were matched on the text as
      // typed.
      run.msg = std::move(reading.Reading);
      run.note("Macedonian typed in Latin letters \u2014 read as " + quoteForTrace(run.msg));
    }
  }

  run.history = history;
  if (run.evidenceMode == "strict" && !run.history.empty()) {
    run.note("Sources-only: all client-supplied conversation history was excluded from evidence and context");
    // Tested only when there was history to lose; a first message goes on to the search however it
    // is worded.
    if (looksContextDependent(run.msg)) {
      run.note("Sources-only: the follow-up lost its antecedent \u2014 waiting for a standalone restatement");
      Reply r;
      r.Answer =
          "Sources-only mode needs a complete question that stands on its own. Please restate this follow-up as a "
          "complete, standalone question.";
      r.AnswerMode = "local";
      r.ResourceSummary =
          "No search or AI generation ran because the follow-up needed conversation context that Sources-only "
          "cannot use.";
      r.Trace = run.trace;
      r.EvidenceMode = run.evidenceMode;
      r.answerComplete = true;
      return r;
    }
    // With the history gone, the condensation further down cannot run either, so no earlier turn
    // reaches the search in strict mode.
    run.history.clear();
  }

  core::Result<int64_t> count = std::unexpected(core::NewError("no vector store"));
  if (run.agent.Store) count = run.agent.Store->Count();
  // A failed count is kept as -1 and does not end the run. Only a definite zero leads to the
  // replies for an empty library.
  run.baseCount = count ? *count : -1;
  if (count) {
    if (auto r = run.stopped()) return r;
    if (run.baseCount == 0) {
      // Strict never falls back to general knowledge. Guided asks first unless AllowGeneral is
      // set; with it, or in another mode, the general writer answers at once.
      if (run.evidenceMode == "strict") {
        run.note("knowledge base is empty \u2014 strict evidence mode stops here");
        return evidenceOnlyReply(run.trace, run.evidenceMode);
      }
      if (run.evidenceMode == "guided" && !run.opts.AllowGeneral) {
        run.note("knowledge base is empty \u2014 waiting for permission to use general knowledge");
        run.logTelemetry(TelemetryEvent{.Fallback = true});
        return permissionReply(run.trace, run.evidenceMode);
      }
      return generalKnowledgeAnswer(run, "knowledge base is empty \u2014 answering from general model knowledge", false,
                                    false);
    }
  }

  if (auto r = run.stopped()) return r;
  normalizedQuestion cleaned = run.agent.normalizeQuestion(run.ctx, run.msg);
  // An empty note means that the clean-up changed nothing worth reporting, so the message is
  // searched as it stands.
  if (!cleaned.note.empty()) {
    run.note(cleaned.note);
    run.searchQuestion = std::move(cleaned.question);
  } else {
    run.searchQuestion = run.msg;
  }
  // Two texts from here on: searchQuery is embedded and may become the standalone rewrite, while
  // searchQuestion drives route and filters.
  run.searchQuery = run.searchQuestion;

  if (auto r = run.stopped()) return r;
  if (!run.history.empty() && looksDependent(run.msg)) {
    condenseFollowUp(run);
    if (auto r = run.stopped()) return r;
  }

  run.stage("embedding query");
  core::Result<std::vector<float>> vec = std::unexpected(core::NewError("no model client"));
  if (run.agent.LLM) vec = run.agent.LLM->Embed(run.ctx, run.searchQuery);
  // The stop check has to precede the error check: an embedding that failed because the context
  // ended should give the stop reply, not the one for an unavailable model.
  if (auto r = run.stopped()) return r;
  if (!vec) return embeddingUnavailableReply(run.trace, vec.error(), false);
  run.qvec = std::move(*vec);

  // Lessons come from earlier learning and not from the documents, so strict mode leaves them out.
  if (run.evidenceMode != "strict" && run.agent.Learning) {
    run.lessons =
        run.agent.Learning->RelevantLessonsContext(run.ctx, run.qvec, run.msg, static_cast<int>(run.pol.LessonTopK));
    if (auto r = run.stopped()) return r;
  }

  run.stage("routing");
  const auto routeStart = core::Clock::now();
  // The context is checked again only when a model was asked; the keyword rules return at once.
  if (chooseRoute(run)) {
    if (auto r = run.stopped()) return r;
  }
  run.note(fmt::format("route: {} ({}, {:.1f}s)", run.route, run.how, seconds(core::Clock::now() - routeStart)));

  run.derived = run.pol.DeriveFilters(run.searchQuestion);
  for (const auto& [key, value] : run.derived) run.note(fmt::format("filter: {}={}", key, value));

  // The last step, which yields a reply only when the context has ended. In all other cases the
  // run goes on, with or without concept ids.
  return routeByConcept(run);
}

Reply Agent::answerWithOptions(const core::Context& ctx, const std::string& message, const std::vector<Turn>& history,
                               AnswerOptions& options, const Emit& emit) const {
  // A Pipeline set on the agent replaces all three stages, and no run record is created here.
  if (Pipeline) return Pipeline(*this, ctx, message, history, options, emit);
  // One record per call, shared by the stages in turn: each relies on the fields its predecessor
  // filled, so their order is fixed.
  answerRun run(*this, ctx, options, emit);
  if (auto r = prepareQuestion(run, message, history)) return std::move(*r);
  if (auto r = admitEvidence(run)) return std::move(*r);
  return writeAnswer(run);
}

}  // namespace vemo::agent
