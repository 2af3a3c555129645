/*
 * Compares what the knowledge systems in the library say about one topic and files the result as a
 * proposal for review. The topic is embedded once, and that vector serves both the look for an
 * already validated pattern and one passage search per system. The passages that pass the policy's
 * score become numbered sources for a model prompt. The draft is then cut to length, checked for
 * false claims of absence and checked for its citations, in that order, so that each check reads
 * the text the one before it left. A proposal is filed only after these steps, and the earlier
 * exits return a reply without one.
 */
#include "internal/agent/analysis.h"

#include <re2/re2.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <unordered_map>

#include "internal/agent/budgeted_writing.h"
#include "internal/agent/citation_emitter.h"
#include "internal/agent/citation_integrity.h"
#include "internal/agent/citation_units.h"
#include "internal/agent/fixed_replies.h"
#include "internal/agent/search_query.h"
#include "internal/agent/working_knowledge.h"
#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/learning/policy_store.h"
#include "internal/llm/llm.h"
#include "internal/retrieval/retrieval_terms.h"
#include "internal/store/search_kept.h"
#include "internal/store/store.h"

namespace vemo::agent {
namespace {

// "does not mention X", "not provided X": group 1 is what is said to be
// missing. RE2's \b, \s and \d are ASCII classes.
const RE2& absencePattern() {
  // Compiled once, on the first call. Group 1 ends before a bracket or sentence mark, so "does not
  // mention the fee [2]." gives "the fee " without the citation.
  static const RE2 re(
      R"((?i)\b(?:does\s+not|doesn't|did\s+not|not)\s+(?:mention(?:ed)?|state(?:d)?|provide(?:d)?|include(?:d)?|contain(?:ed)?)\s+([^\[.!?\n]+))");
  return re;
}

// "X is not mentioned in the passage [2]": group 1 is X.
const RE2& absentInPassagePattern() {
  // The group is lazy but the match begins as far left as it can, so words before the subject are
  // taken too: "In A, the fee is not stated in the source" gives "In A, the fee".
  static const RE2 re(
      R"((?i)\b([^.!?\n\[]+?)\s+(?:is|was|were|are)\s+not\s+(?:mentioned|stated|provided|included|contained)\s+in\s+(?:the\s+)?(?:passage|source|document|record)\s*(?:\[\d+\])?)");
  return re;
}

// Words that tell nothing about the missing detail, among them the ones that merely name the
// evidence, such as "passage" and "source". Kept as keywords, they would have to occur in the
// cited passage before a contradiction is found.
constexpr std::array<std::string_view, 26> kDetailStopWords = {
    "a",   "an", "and", "are",     "as",     "at",     "by",   "document", "for",  "from", "in",  "is",   "it",
    "its", "of", "on",  "passage", "record", "source", "that", "the",      "this", "to",   "was", "were", "with",
};

}  // namespace

// Builds the user prompt: the rules, then the passages, then the topic. The length asked for here
// is a request to the model; boundComparisonAnswer is what enforces a limit.
std::string comparisonPrompt(std::string_view topic, const std::vector<Source>& sources) {
  std::string out =
      "Different knowledge systems address the same topic in the numbered passages below.\n"
      "Return no more than 220 words using exactly these short sections:\n"
      "1. Active conclusion\n"
      "2. Agreements\n"
      "3. Differences or superseded information\n"
      "4. Missing information\n"
      "Cite each source-derived statement as [n] and always name which system says what. Before saying a cited "
      "passage does not mention or provide a detail, check that exact passage again: never call a detail absent "
      "if the cited passage states it. If evidence conflicts, identify the conflict and any newer/superseding "
      "evidence; do not invent a reconciliation.\n"
      "\n"
      "Passages:\n";
  // The N printed here is the number the model is told to cite, and the checks on the draft find
  // the passage again by that same number.
  for (const Source& s : sources) {
    out += fmt::format("[{}] ({} \u2014 {}) {}\n\n", s.N, s.Section, s.Title, s.Text);
  }
  out += "Topic: ";
  out += topic;
  out += "\nAnalysis:";
  return out;
}

namespace {

// Counts the words that start in text[from, to), given whether the rune
// before `from` is part of a word; updates that flag.
int countWordStarts(std::string_view text, size_t from, size_t to, bool& inWord) {
  // A word starts at a letter or digit that follows something else, so "don't" counts as two words
  // and "[12]" as one. Passing inWord from call to call keeps a word that crosses the boundary
  // from being counted twice.
  int words = 0;
  for (size_t i = from; i < to;) {
    // The text is clipped at `to`, so a rune is not read beyond the range being counted.
    core::DecodedRune d = core::DecodeRune(text.substr(0, to), i);
    // An invalid byte decodes as RuneError with size 1 and separates words.
    bool wordRune = !(d.rune == core::RuneError && d.size == 1) && (core::IsLetter(d.rune) || core::IsDigit(d.rune));
    if (wordRune && !inWord) ++words;
    inWord = wordRune;
    i += d.size;
  }
  return words;
}

}  // namespace

int comparisonWordCount(std::string_view text) {
  bool inWord = false;
  return countWordStarts(text, 0, text.size(), inWord);
}

// Returns an answer within the limit unchanged. A longer one is cut to the whole sentences from
// its start that fit: with a limit of 200, sentences of 90, 80 and 60 words would keep the first
// two, as 230 is too many. When even the first sentence is too long, a fixed text replaces the
// answer. The flag tells the caller that the text was changed.
boundedComparison boundComparisonAnswer(std::string_view answer) {
  if (comparisonWordCount(answer) <= comparisonMaxWords) return {std::string(answer), false};
  // The words of each longer prefix are counted from where the last one
  // ended, carrying whether that end was inside a word.
  size_t keptEnd = 0;
  bool kept = false;
  int words = 0;
  size_t counted = 0;
  bool inWord = false;
  for (const citationSpan& span : citationSentenceSpans(answer)) {
    // Counting resumes at the previous end, not at span.start, so text lying between two spans is
    // counted as well. The total therefore equals comparisonWordCount of the prefix without
    // rereading it.
    if (span.end > counted) {
      words += countWordStarts(answer, counted, span.end, inWord);
      counted = span.end;
    }
    // The count cannot go down, so no later sentence could fit once this one does not.
    if (words > comparisonMaxWords) break;
    keptEnd = span.end;
    kept = true;
  }
  if (!kept) return {std::string(comparisonTooLongText), true};
  return {std::string(core::TrimSpace(answer.substr(0, keptEnd))), true};
}

// Reduces a claimed missing detail to the terms worth looking up, each once and in order of first
// appearance. From the terms "the", "5", "id" and "fee" it keeps "5" and "fee".
std::vector<std::string> comparisonDetailKeywords(std::string_view detail) {
  std::vector<std::string> out;
  for (std::string& term : retrieval::normalizedRetrievalTerms(detail)) {
    if (std::find(kDetailStopWords.begin(), kDetailStopWords.end(), term) != kDetailStopWords.end()) continue;
    // Terms of one or two characters are dropped as too common to prove anything, unless they
    // start with a digit, since a short number can be the very detail in question.
    if (core::RuneCount(term) < 3 && !core::IsDigit(core::DecodeRune(term).rune)) continue;
    if (std::find(out.begin(), out.end(), term) != out.end()) continue;
    out.push_back(std::move(term));
  }
  return out;
}

// Finds a sentence that calls a detail absent while a passage cited in that same sentence contains
// it. For "A does not mention the refund deadline [2]" the keywords are "refund" and "deadline";
// if passage 2 has both, the result is true. Absence claims without a citation are not judged.
bool contradictoryComparisonAbsenceReference(std::string_view answer, const std::vector<Source>& sources) {
  std::unordered_map<std::string, std::string> normalized;
  // Keyed by the number as text, because a marker gives its number as text. The passages are
  // normalized once here so that the keywords can be looked up in them directly.
  for (const Source& s : sources) normalized.emplace(std::to_string(s.N), normalizeSearchQuery(s.Text));
  if (normalized.empty()) return false;
  for (const citationSpan& span : citationSentenceSpans(answer)) {
    std::string_view sentence = answer.substr(span.start, span.end - span.start);
    // Invalid bytes read as U+FFFD, so the classes treat them as one
    // character each, as the pattern language of the rest of the system does.
    std::string text = core::ToValidUTF8(sentence);
    std::vector<std::string> details;
    re2::StringPiece group;
    if (RE2::PartialMatch(text, absencePattern(), &group)) details.emplace_back(group.data(), group.size());
    if (RE2::PartialMatch(text, absentInPassagePattern(), &group)) details.emplace_back(group.data(), group.size());
    for (const std::string& detail : details) {
      std::vector<std::string> keywords = comparisonDetailKeywords(detail);
      // Needed because all_of over an empty list is true: without this, a claim with no usable
      // keyword would count as contradicted by whichever known passage it cites.
      if (keywords.empty()) continue;
      for (size_t from = 0;;) {
        // Markers are read from the original sentence, not the repaired copy. Each round continues
        // after the last marker, which is what ends the loop.
        std::optional<citationMarker> m = findCitationMarker(sentence, from);
        if (!m) break;
        from = m->end;
        auto it = normalized.find(std::string(m->number));
        // A number that belongs to no source cannot be compared, so it is passed over here.
        if (it == normalized.end()) continue;
        // One missing keyword is enough to let this citation stand; the other citations of the
        // sentence are still tried.
        bool all = std::all_of(keywords.begin(), keywords.end(),
                               [&](const std::string& k) { return core::Contains(it->second, k); });
        if (all) return true;
      }
    }
  }
  return false;
}

namespace {

// The lowest score at which a validated pattern replaces a new analysis: 0.75 is enough, 0.74 is
// not.
constexpr double kShortcutThreshold = 0.75;
// The limit for each system, so two systems bring at most six passages into the prompt.
constexpr int kPerspectiveHits = 3;
constexpr int kExcerptBytes = 500;
constexpr std::string_view kAnalystSystem =
    "You are VE MO, a careful analyst comparing knowledge systems from provided sources only.";
constexpr std::string_view kProposalNotice =
    "\u26a0\ufe0f Analysis proposal \u2014 VE MO derived this comparison from your original passages. It is not "
    "itself a source, and it becomes Working Knowledge only if you approve it on the Learning screen.";
constexpr std::string_view kContradictionStop =
    "I stopped this comparison because the draft said a cited passage omitted a detail that the passage contains. "
    "Try again or inspect the passages directly.";

// A missing key and a value that is not a string both read as empty, which analyze treats as "not
// recorded".
std::string payloadString(const store::PayloadMap& payload, std::string_view key) {
  auto it = payload.find(std::string(key));
  if (it == payload.end() || !it->second.IsString()) return {};
  return it->second.String();
}

Reply analysisReply(std::string answer, std::vector<std::string> trace) {
  Reply r;
  r.Answer = std::move(answer);
  r.Trace = std::move(trace);
  r.Command = true;
  return r;
}

Reply analysisReply(std::string answer, std::vector<std::string> trace, std::vector<Source> sources) {
  Reply r = analysisReply(std::move(answer), std::move(trace));
  r.Sources = std::move(sources);
  return r;
}

}  // namespace

// Meant for 0 or 1 perspectives with evidence; a count other than 1 gets the "No perspective"
// wording.
std::string analysisTooFewPerspectivesMessage(std::string_view topic, size_t withEvidence) {
  std::string out = withEvidence == 1 ? "Only one perspective had material on" : "No perspective had material on";
  out += " \"";
  out += topic;
  out += "\" \u2014 comparing sources needs at least two. ";
  out += "Rephrase the topic, or set a different perspective on the Knowledge base screen.";
  return out;
}

// Runs the whole comparison and reports each outcome, failures included, as a Reply. The steps
// that need no model come first, so an empty topic or an absent Learning layer costs no model
// call.
Reply analyze(const Agent& agent, const core::Context& ctx, std::string_view topicText, const Emit& emitIn) {
  // An absent callback becomes one that does nothing, so the steps below can emit without testing
  // it.
  const Emit emit = emitIn ? emitIn : Emit([](std::string_view, std::string_view) {});
  const std::string topic(core::TrimSpace(topicText));
  if (topic.empty()) {
    Reply r;
    r.Answer = "Usage: !analyze <topic>";
    r.Command = true;
    return r;
  }
  // The rest of the function uses agent.Learning without another check, both for the pattern
  // shortcut and for filing the proposal.
  if (!agent.Learning) {
    Reply r;
    r.Answer = "Analysis is unavailable because the Learning layer is not ready. No analysis or proposal was created.";
    r.Command = true;
    return r;
  }
  // One copy serves the whole run, so the version in the trace, the evidence mode and the minimum
  // score belong to the same policy.
  const learning::Policy policy = agent.Policies ? agent.Policies->Get() : learning::DefaultPolicy();
  const std::string mode = policy.NormalizedEvidenceMode();
  std::vector<std::string> trace = {fmt::format("policy v{} loaded \u00b7 route: ANALYZE", policy.Version)};
  // Sends a line as status and keeps it in the trace. The emit has to come first, because the line
  // is moved away afterwards.
  auto note = [&](std::string line) {
    emit("status", line);
    trace.push_back(std::move(line));
  };

  emit("status", "embedding topic");
  // A missing client is turned into an ordinary error and leaves through the same reply. Past that
  // return agent.LLM is known to be set, which the GenerateStream call relies on.
  core::Result<std::vector<float>> vec =
      agent.LLM
          ? agent.LLM->Embed(ctx, topic)
          : core::Result<std::vector<float>>(std::unexpected(core::NewError("the model client is not available")));
  if (!vec) return embeddingUnavailableReply(std::move(trace), vec.error(), true);

  if (mode == learning::evidenceModeStrict) {
    note(
        "Sources-only: the validated-pattern shortcut is skipped \u2014 analysis derives from original passages "
        "only");
  } else if (agent.Store) {
    // The shortcut needs a granted read. If it is refused, the search fails or the best note
    // scores too low, the full analysis runs instead.
    learning::influenceRead read = agent.Learning->beginInfluenceReadContext(ctx);
    if (read.granted()) {
      // Only a note learning.json holds now, approved, with the words its
      // point carries.
      std::unique_ptr<store::HitJudge> current = agent.Learning->CurrentLearnedJudge();
      auto found = store::SearchKept(
          *agent.Store, *vec,
          store::EqualsFilter({{"level", core::json::Value("pattern")}, {"status", core::json::Value("validated")}}),
          1, *current);
      // Given back as soon as the search is over, so that it is not held through the passage
      // searches and the model call.
      read.release();
      if (found && !found->empty() && (*found)[0].Score >= kShortcutThreshold) {
        const store::Hit& hit = (*found)[0];
        note(fmt::format("existing validated pattern covers this ({:.2f}) \u2014 no re-analysis", hit.Score));
        return analysisReply("From your validated pattern (" + payloadString(hit.Payload, "title") + "):\n\n" +
                                 payloadString(hit.Payload, "text"),
                             std::move(trace));
      }
    }
  }

  // Without a manifest the list is empty and gets the same reply as a library with a single
  // system.
  const std::vector<std::string> systems =
      agent.Manifest ? agent.Manifest->DistinctSystems() : std::vector<std::string>{};
  if (systems.size() < 2) {
    return analysisReply(
        "Comparing sources needs at least two perspectives in your library. Set a perspective on the Knowledge base "
        "screen, or import again \u2014 VE MO suggests one for each new source.",
        std::move(trace));
  }

  std::vector<store::Hit> kept;
  std::vector<std::string> withEvidence;
  for (const std::string& system : systems) {
    emit("status", "searching perspective: " + system);
    // Without a store no perspective gains evidence, and the run ends at the "too few
    // perspectives" reply.
    if (!agent.Store) continue;
    // Only passages the records name are compared and cited.
    auto hits = agent.searchRecordedPassages(
        *vec, store::EqualsFilter({{"level", core::json::Value("leaf")}, {"system", core::json::Value(system)}}),
        kPerspectiveHits);
    // A failed search counts as a perspective without material, so the others can still be
    // compared.
    if (!hits) continue;
    bool any = false;
    for (store::Hit& h : *hits) {
      // A system counts as having evidence once one of its hits reaches the policy's minimum. If
      // its hits score 0.6 and 0.3 against a minimum of 0.5, one passage is kept and the system is
      // listed.
      if (h.Score < policy.MinScore) continue;
      kept.push_back(std::move(h));
      any = true;
    }
    if (any) withEvidence.push_back(system);
  }
  // The loop below reads sources[i] as the source of kept[i], so the two lists must keep the same
  // length and order.
  std::vector<Source> sources = toSources(kept);

  // One reference per document, from its first passage.
  std::vector<learning::SourceRef> refs;
  for (size_t i = 0; i < kept.size(); ++i) {
    std::string docID = payloadString(kept[i].Payload, "doc_id");
    // Such a passage stays among the sources for the prompt, but the proposal has no document to
    // refer to.
    if (docID.empty()) continue;
    if (std::any_of(refs.begin(), refs.end(), [&](const auto& r) { return r.DocID == docID; })) continue;
    learning::SourceRef ref;
    ref.DocID = docID;
    ref.Title = sources[i].Title;
    ref.Section = sources[i].Section;
    ref.ContentHash = payloadString(kept[i].Payload, "content_hash");
    // The hash stored with the passage wins; the manifest's record fills in only when the passage
    // carries none.
    if (ref.ContentHash.empty() && agent.Manifest) {
      if (auto rec = agent.Manifest->Get(docID)) ref.ContentHash = rec->Hash;
    }
    ref.Excerpt = compactExcerpt(sources[i].Text, kExcerptBytes);
    refs.push_back(std::move(ref));
  }

  note(fmt::format("evidence from {}/{} perspectives: {}", withEvidence.size(), systems.size(),
                   core::JoinStrings(withEvidence, ", ")));
  // The passages found are returned even so, which lets the reader see what the one perspective
  // had.
  if (withEvidence.size() < 2) {
    return analysisReply(analysisTooFewPerspectivesMessage(topic, withEvidence.size()), std::move(trace),
                         std::move(sources));
  }

  emit("status", "writing analysis");
  // The draft's pieces and the final text go through this one emitter, while status lines go
  // straight to emit.
  citationSafeEmitterFunctions safe = citationSafeEmitter(emit);
  llm::Generation gen = agent.LLM->GenerateStream(ctx, kAnalystSystem, comparisonPrompt(topic, sources),
                                                  [&](std::string_view piece) { safe.filtered("token", piece); });
  if (gen.Err) {
    return analysisReply("Analysis failed: " + gen.Err.message(), std::move(trace), std::move(sources));
  }

  // Shortening comes before the checks, so a sentence that was cut away can neither stop the
  // answer nor raise a citation issue.
  boundedComparison bounded = boundComparisonAnswer(gen.Text);
  if (bounded.shortened) note("comparison shortened to the requested concise length");
  if (contradictoryComparisonAbsenceReference(bounded.text, sources)) {
    note("comparison consistency check stopped a contradictory cited absence claim");
    // The fixed text goes out as the final text in place of the draft, and the function returns
    // before anything is filed.
    safe.sendFinal(kContradictionStop);
    return analysisReply(std::string(kContradictionStop), std::move(trace), std::move(sources));
  }

  CitationResult checked = enforceCitationIntegrityDetail(bounded.text, sources, mode);
  if (!checked.Issue.empty()) note(checked.Issue);
  // In strict mode a citation issue ends the run with the checked text and no proposal. In the
  // other modes the issue is only noted and the checked text goes on.
  if (mode == learning::evidenceModeStrict && !checked.Issue.empty()) {
    safe.sendFinal(checked.Text);
    return analysisReply(checked.Text, std::move(trace), std::move(sources));
  }

  // The notice belongs to the display alone; the pattern filed below stores checked.Text without
  // it.
  std::string displayed = std::string(kProposalNotice) + "\n\n" + checked.Text;
  safe.sendFinal(displayed);
  note(humanGenStats(gen.Stats));
  // Has to run while sources is still here, before it is moved into the reply.
  markCited(displayed, sources);

  // The proposal lists the documents sorted, their references in that order.
  std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.DocID < b.DocID; });
  // Taken from the sorted references, so entry i of both lists names the same document. It must be
  // filled before refs is moved into the pattern.
  std::vector<std::string> docIDs;
  for (const auto& r : refs) docIDs.push_back(r.DocID);
  learning::Proposal p;
  p.Kind = "pattern";
  p.Summary = "Pattern from analysis: " + topic;
  learning::Pattern pattern;
  pattern.Topic = topic;
  pattern.Text = checked.Text;
  pattern.Systems = withEvidence;
  pattern.DocIDs = std::move(docIDs);
  pattern.SourceRefs = std::move(refs);
  pattern.Origin = "local_model";
  p.Pattern = std::move(pattern);
  learning::ProposalResult filed = agent.Learning->AddProposal(std::move(p));
  // The final text has already been sent by now, so a filing failure keeps the analysis and adds
  // its reason to the reply.
  if (filed.err) {
    return analysisReply(displayed + "\n\nThe analysis was not added for review: " + filed.err.message(),
                         std::move(trace), std::move(sources));
  }
  Reply r = analysisReply(std::move(displayed), std::move(trace), std::move(sources));
  r.Proposal = std::move(filed.proposal);
  return r;
}

}  // namespace vemo::agent
