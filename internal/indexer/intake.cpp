/*
 * Links a newly stored document to its neighbours in the library and looks for patterns and
 * contradictions between them. The document's summary is embedded and used as a search query; the
 * hits that are not the same source become two-way edges, then context for a short note, then
 * partners for one-to-one comparisons. Each comparison yields a candidate pattern, handed over at
 * once or held for the import batch, followed by a time-limited contradiction check that may add
 * edges and queue a question. Cancellation ends the run with an error, while a failed embedding,
 * search or model call is reported and costs just the work that depended on it. Keys of candidates
 * already stored let a repeated run pass over them.
 */
#include "internal/indexer/intake.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/httpclient/no_answer.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/links.h"
#include "internal/indexer/manifest.h"
#include "internal/indexer/queue.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"

namespace vemo::indexer {

namespace {

using core::json::Value;

// The contradiction check's reply: keys matched without regard to case,
// other keys ignored, a value of the wrong type fails the whole parse.
struct CuriosityReply {
  // The defaults mean "nothing found": a reply that leaves either field at its default adds no
  // edge and queues no question.
  bool Contradiction = false;
  std::string Question;
};

}  // namespace
}  // namespace vemo::indexer

namespace vemo::core::json {
// The specialization has to sit in the template's own namespace, which is why the anonymous
// namespace is closed above and reopened below. The unnamed type stays reachable because both are
// in one translation unit.
template <>
struct Record<indexer::CuriosityReply> {
  static constexpr std::string_view Name = "curiosityReply";
  static auto Fields() {
    return std::tuple{Field("contradiction", &indexer::CuriosityReply::Contradiction),
                      Field("question", &indexer::CuriosityReply::Question)};
  }
};
}  // namespace vemo::core::json

namespace vemo::indexer {

namespace {

constexpr std::string_view kNoteSystem = "You catalogue sources for a personal knowledge base. Be concrete and brief.";
constexpr std::string_view kCompareSystem =
    "You compare selected personal sources. Cite which source says what and never treat similarity as proof.";
// The two keys requested here must match the names in Fields() above; renaming one side alone
// would turn real contradictions into replies that are dropped silently.
constexpr std::string_view kCuriositySystem =
    "You detect contradictions. Reply JSON only: {\"contradiction\":true/false,\"question\":\"<the one question to "
    "investigate>\"}";
// The comparison text is appended directly to this string, so the closing blank line is what
// separates question from material.
constexpr std::string_view kCuriosityPrompt =
    "Does this comparison reveal a genuine contradiction between the two systems?\n\n";

// One related document: a search hit on another document's summary.
struct rel {
  std::string docID;
  std::string title;
  std::string system;
  // The hit's "text" payload; it is quoted in full as Perspective B of the comparison prompt.
  std::string summary;
  double score = 0;
  std::string origin;  // payload "origin", empty when the point has none
};

// What tells the document under intake apart from another source: its id,
// and (from its record, when there is one) its origin and content version.
struct selfSource {
  std::string docID;
  // Empty when there is no manifest record; relatedOf then leaves out the origin test, and
  // likewise the hash test for an empty hash.
  std::string origin;
  std::string hash;
};

// A missing key and a value that is not a string both read as empty, so callers treat an
// incomplete point like one without that field.
std::string hitText(const store::PayloadMap& p, std::string_view key) {
  auto it = p.find(std::string(key));
  return it != p.end() && it->second.IsString() ? it->second.String() : std::string();
}

// The related documents among hits: other sources scoring at least 0.5, in
// the order the store returned them. A hit of the same source is never one:
// the document itself, a summary point of its file under another id, or the
// same text imported again from another place (comparing a text with itself
// finds nothing).
std::vector<rel> relatedOf(const std::vector<store::Hit>& hits, const selfSource& self) {
  std::vector<rel> out;
  for (const store::Hit& h : hits) {
    rel r{hitText(h.Payload, payload::DocID), hitText(h.Payload, payload::Title), hitText(h.Payload, payload::System),
          hitText(h.Payload, payload::Text),  h.Score,
          hitText(h.Payload, payload::Origin)};
    // Written as a negated >= so that a NaN score is rejected too; score < minRelatedScore would
    // let it through.
    if (r.docID == self.docID || !(r.score >= minRelatedScore)) continue;
    // The guard on an empty origin matters: without it, a document of unknown origin would count
    // as the same source as every point that has none.
    if (!self.origin.empty() && r.origin == self.origin) continue;
    const std::string hash = hitText(h.Payload, payload::ContentHash);
    if (!self.hash.empty() && hash == self.hash) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// A pattern's topic, "A × B". Two documents of one title are told apart by
// where each comes from, so that the topic never reads as a source paired
// with itself.
std::string patternTopic(std::string_view title, std::string_view origin, const rel& other) {
  // Titles are compared trimmed but with case. "Ethics" and "Politics" give "Ethics × Politics";
  // two documents titled "Ethics", one from a.pdf and one without an origin but with id d2, give
  // "Ethics (a.pdf) × Ethics (d2)".
  if (core::TrimSpace(title) != core::TrimSpace(other.title)) return fmt::format("{} × {}", title, other.title);
  const std::string_view mine = origin.empty() ? std::string_view("this import") : origin;
  const std::string_view theirs = other.origin.empty() ? std::string_view(other.docID) : std::string_view(other.origin);
  return fmt::format("{} ({}) × {} ({})", title, mine, other.title, theirs);
}

// Fills the note prompt, for example "Ethics (Stoic); Politics (Greek)". The fixed phrase for an
// empty list tells the model that nothing was found instead of leaving a gap.
std::string relatedLine(const std::vector<rel>& related) {
  if (related.empty()) return "none found yet";
  std::vector<std::string> parts;
  for (const rel& r : related) parts.push_back(fmt::format("{} ({})", r.title, r.system));
  return core::JoinStrings(parts, "; ");
}

// docID, title and system describe the far end of the edge, not the document that carries it, so
// the two directions of a pair need two calls with the ends swapped.
Value relatedEdge(std::string_view docID, std::string_view title, std::string_view system, double score,
                  const EdgeEvidence& ev) {
  return Value::NewRecord({{"doc_id", Value(docID)},
                           {"title", Value(title)},
                           {"system", Value(system)},
                           {"score", Value(score)},
                           {"machine_generated", Value(true)},
                           {"created_at", Value(ev.CreatedAt)},
                           {"evidence", ev.Evidence}});
}

Value contradictionEdge(std::string_view docID, std::string_view title, std::string_view question,
                        const EdgeEvidence& ev) {
  return Value::NewRecord({{"doc_id", Value(docID)},
                           {"title", Value(title)},
                           {"question", Value(question)},
                           {"machine_generated", Value(true)},
                           {"created_at", Value(ev.CreatedAt)},
                           {"evidence", ev.Evidence}});
}

// Stops intake after a failed embedding or search: a cancellation is
// returned, anything else is reported and ends intake without an error.
core::Error softStop(const Indexer& ix, const core::Context& ctx, std::string_view title, const core::Error& err) {
  if (core::Error c = intakeCancellation(ctx, err)) return c;
  ix.report("intake skipped for {}: {}", core::Quote(title), err.message());
  return {};
}

}  // namespace

// Anything but "collection", in whatever letter case and with spaces around it, means "all"; an
// empty or misspelt setting therefore searches the whole library.
std::string normalizeConnectionScope(std::string_view scope) {
  return core::EqualFold(core::TrimSpace(scope), "collection") ? "collection" : "all";
}

// " Agreement " becomes "agreement"; an empty or unknown value becomes "connection". The result
// feeds both the prompt choice and the candidate key, so equivalent spellings lead to the same
// key.
std::string normalizeConnectionCategory(std::string_view category) {
  std::string c = core::ToLower(core::TrimSpace(category));
  if (c == "agreement" || c == "difference" || c == "contradiction") return c;
  return "connection";
}

// Expects a category already passed through normalizeConnectionCategory: the match is exact, so
// "Agreement" would get the general instruction.
std::string_view connectionInstruction(std::string_view category) {
  if (category == "agreement")
    return "Identify only genuine agreements, including limits or differently defined terms.";
  if (category == "difference") return "Identify important differences in claims, definitions, assumptions, or use.";
  if (category == "contradiction") {
    return "Identify direct contradictions and state exactly which source supports each side.";
  }
  return "Identify meaningful links, agreements, differences, contradictions, and complementary uses.";
}

// Separates "stop everything" from "this step failed". The caller's context is asked first, so its
// own expiry counts as a stop; otherwise just ErrCanceled does. A deadline error while ctx is
// still live returns empty, which lets a timed-out contradiction check be skipped without ending
// intake.
core::Error intakeCancellation(const core::Context& ctx, const core::Error& err) {
  if (core::Error done = ctx.Err()) return done;
  if (err && err.Is(core::ErrCanceled)) return err;
  return {};
}

// Runs generate under a child context, so that the time limit ends this one call while ctx stays
// usable for the rest of intake. A zero or negative timeout selects the default instead of
// expiring at once.
core::Result<std::string> runOptionalCuriosity(
    const core::Context& ctx, core::Duration timeout,
    const std::function<core::Result<std::string>(const core::Context&)>& generate) {
  if (timeout <= core::Duration()) timeout = defaultOptionalCuriosityTimeout;
  auto [child, cancel] = core::WithTimeout(ctx, timeout.Chrono());
  core::CancelScope release(cancel);
  return generate(child);
}

core::Result<std::string> detectCuriosity(const Indexer& ix, const core::Context& ctx, std::string_view comparison,
                                          core::Duration timeout) {
  if (!ix.LLM) return std::unexpected(core::NewError("model server client is unavailable"));
  std::string prompt(kCuriosityPrompt);
  prompt += comparison;
  // Capturing by reference is fine here because the call runs before runOptionalCuriosity returns,
  // while prompt and comparison are still alive.
  return runOptionalCuriosity(ctx, timeout, [&](const core::Context& limited) {
    return ix.LLM->PlumbingGenerate(limited, kCuriositySystem, prompt, true);
  });
}

// Identifies a candidate by topic, category and the exact content of its sources. For topic T,
// category agreement and documents d1 (hash h1) and d2 (hash h2) the material is T, agreement, d1,
// h1, d2, h2 with a NUL between neighbours. Reimporting changed text alters a hash and so the key,
// which makes the candidate eligible again. The order of docIDs matters; intake puts the new
// document first.
core::Result<std::string> intakeCandidateKey(const Indexer& ix, std::string_view topic, std::string_view category,
                                             const std::vector<std::string>& docIDs) {
  if (!ix.Manifest) return std::unexpected(core::NewError("source manifest is unavailable"));
  std::string material(core::TrimSpace(topic));
  // The separator keeps field boundaries in the material: without it, "ab" followed by "c" and "a"
  // followed by "bc" would give the same key.
  material += '\0';
  material += normalizeConnectionCategory(category);
  for (const std::string& id : docIDs) {
    std::optional<DocRecord> rec = ix.Manifest->Get(id);
    std::string_view hash = rec ? core::TrimSpace(rec->Hash) : std::string_view();
    // A missing record and a blank hash are refused alike, since a key without a content version
    // would still match after the text had changed.
    if (hash.empty()) return std::unexpected(core::Errorf("source {} has no current content version", id));
    material += '\0';
    material += id;
    material += '\0';
    material += hash;
  }
  return HashContent(material);
}

// Notes a stored candidate for a later retry of the same deferred task. Outside such a task
// intakeTaskDocID is empty and there is nothing to record.
core::Error recordStoredIntakeCandidate(Indexer& ix, std::string_view docID, std::string_view key) {
  if (ix.intakeTaskDocID.empty()) return {};
  if (docID != ix.intakeTaskDocID || core::TrimSpace(ix.intakeTaskContentHash).empty()) {
    return core::NewError("deferred intake identity does not match the running source");
  }
  // The queue's mark comes before the in-memory set, so a key enters the set only after the mark
  // has succeeded.
  if (core::Error err = MarkEnrichCandidateStored(ix.DataDir, docID, ix.intakeTaskContentHash, key)) return err;
  ix.intakeStoredCandidates.emplace(key);
  return {};
}

// Runs the stages in order: search, edges, note, comparisons. Failures to build evidence, append
// an edge, derive a key or record a stored candidate are returned as errors; model, search and
// note-saving failures are reported and return success unless they stem from a cancellation. Work
// finished before a stop is kept.
core::Error intake(Indexer& ix, const core::Context& ctx, std::string_view docID, std::string_view title,
                   std::string_view system, std::string_view summary) {
  ix.progressContext = ctx;
  ix.reportProgress("analyzing", 0, 1);
  if (!ix.LLM || !ix.Store) {
    return softStop(ix, ctx, title, core::NewError("the model server or the vector store is unavailable"));
  }

  auto vec = ix.LLM->Embed(ctx, summary);
  if (!vec) return softStop(ix, ctx, title, vec.error());
  if (core::Error err = ctx.Err()) return err;

  // Restricts hits to summary points, so whole documents are compared with each other and not with
  // single passages.
  std::vector<std::pair<std::string, Value>> conditions = {{"level", Value(LevelDocSummary)}};
  if (normalizeConnectionScope(ix.ConnectionScope) == "collection") {
    std::string collection(core::TrimSpace(ix.Collection));
    if (collection.empty()) {
      // A collection scope without a collection ends intake here, before the note, instead of
      // widening the search to the whole library.
      ix.report("connection search skipped for {}: choose a collection first", core::Quote(title));
      return {};
    }
    conditions.emplace_back("collection", Value(std::move(collection)));
  }
  auto hits = ix.Store->Search(*vec, store::EqualsFilter(std::move(conditions)), intakeSearchLimit);
  if (!hits) return softStop(ix, ctx, title, hits.error());
  if (core::Error err = ctx.Err()) return err;
  selfSource self{std::string(docID), "", ""};
  if (ix.Manifest) {
    if (std::optional<DocRecord> rec = ix.Manifest->Get(docID)) {
      // The display origin is preferred because the result is compared with the "origin" payload
      // of hits and also appears in topics.
      self.origin = rec->DisplayOrigin.empty() ? rec->Origin : rec->DisplayOrigin;
      self.hash = rec->Hash;
    }
  }
  const std::vector<rel> related = relatedOf(*hits, self);

  int pairs = 0;
  auto reportPairs = [&] {
    if (pairs > 0) ix.report("edges stored: {} related document(s)", pairs);
  };
  for (const rel& r : related) {
    if (core::Error err = ctx.Err()) return err;
    // One evidence value serves both directions, so the two edges of a pair carry the same time
    // and sources.
    auto ev = machineEdgeEvidence(ix, {std::string(docID), r.docID});
    if (!ev) return core::Errorf("prepare related-document evidence: {}", ev.error());
    core::Error err =
        appendEdge(ix, docID, payload::RelatedDocs, relatedEdge(r.docID, r.title, r.system, r.score, *ev));
    // The return edge is attempted only when the first succeeded, and a pair counts once both are
    // in place. On failure the pairs completed so far are still reported before the error is
    // returned.
    if (!err) err = appendEdge(ix, r.docID, payload::RelatedDocs, relatedEdge(docID, title, system, r.score, *ev));
    if (err) {
      reportPairs();
      return err;
    }
    ++pairs;
  }
  reportPairs();

  const std::string note = fmt::format(
      "User guideline: {}\nNew source {} (system: {}). Its summary:\n{}\n\nRelated sources already in the base: "
      "{}\n\nWrite 3-5 sentences: what this source is, its key concepts, and how it relates to the existing material.",
      ix.Guideline, core::Quote(title), system, summary, relatedLine(related));
  auto noteReply = ix.LLM->Generate(ctx, kNoteSystem, note);
  if (!noteReply) {
    // Without a note the comparisons are not attempted either; the edges stored above remain.
    if (core::Error c = intakeCancellation(ctx, noteReply.error())) return c;
    ix.report("intake analysis failed for {}: {}", core::Quote(title), noteReply.error().message());
    return {};
  }
  if (core::Error err = ctx.Err()) return err;
  // In a folder import's batch the intake note and the candidates wait for
  // the batch's end, where the candidates go in one learning transaction.
  ImportBatch* const held = ix.batch != nullptr && ix.OnPatterns ? ix.batch : nullptr;
  if (held != nullptr && ix.Manifest) {
    held->HoldIntakeNote(std::string(docID), std::string(core::TrimSpace(*noteReply)));
  } else if (ix.Manifest) {
    // The record is read again because model calls have run since the first read; writing back the
    // earlier copy could undo changes made meanwhile. If the record is gone, nothing is written
    // and no new one is created.
    if (std::optional<DocRecord> rec = ix.Manifest->Get(docID)) {
      rec->Intake = std::string(core::TrimSpace(*noteReply));
      if (core::Error err = ix.Manifest->RecordMany({std::move(*rec)})) {
        if (core::Error c = intakeCancellation(ctx, err)) return c;
        ix.report("intake analysis for {} could not be saved: {}", core::Quote(title), err.message());
        return {};
      }
    }
  }
  ix.reportProgress("analyzing", 1, 1);
  ix.report("intake analysis stored for {}", core::Quote(title));

  // With neither a callback nor a batch to receive candidates, comparisons would cost model calls
  // for nothing, so intake ends after the note.
  if (!ix.OnPattern && held == nullptr) return ctx.Err();

  const std::string category = normalizeConnectionCategory(ix.ConnectionCategory);
  const int planned = std::min<int>(maxIntakeComparisons, static_cast<int>(related.size()));
  ix.reportProgress("finding_connections", 0, planned);
  int done = 0;
  for (const rel& r : related) {
    // The limit counts handled candidates, not positions in the list. With a limit of 2 and three
    // related documents, a failed first comparison leaves room for the third.
    if (done >= maxIntakeComparisons) break;
    if (core::Error err = ctx.Err()) return err;
    const std::string prompt = fmt::format(
        "Perspective A — {} (source {}):\n{}\n\nPerspective B — {} (source {}):\n{}\n\n{}", system, core::Quote(title),
        summary, r.system, core::Quote(r.title), r.summary, connectionInstruction(category));
    auto comparison = ix.LLM->Generate(ctx, kCompareSystem, prompt);
    if (!comparison) {
      if (core::Error c = intakeCancellation(ctx, comparison.error())) return c;
      ix.report("cross-analysis with {} failed: {}", core::Quote(r.title), comparison.error().message());
      continue;
    }

    const std::string topic = patternTopic(title, self.origin, r);
    const std::vector<std::string> docIDs = {std::string(docID), r.docID};
    // Derived before the candidate is handed over, so a source without a content version stops
    // intake before anything is stored that a retry could not recognise.
    auto key = intakeCandidateKey(ix, topic, category, docIDs);
    if (!key) return core::Errorf("prepare candidate retry identity: {}", key.error());
    // A known candidate is not stored twice, but it still counts towards the limit and still gets
    // its contradiction check, which may not have run before the retry.
    if (ix.intakeStoredCandidates.contains(*key)) {
      ix.report("candidate pattern already stored before retry: {}", topic);
    } else if (held != nullptr) {
      // Systems and document ids are parallel lists: the new source first, the related one second.
      held->HoldCandidate(ctx, std::string(docID),
                          {topic, std::string(core::TrimSpace(*comparison)), category, {std::string(system), r.system},
                           docIDs});
    } else {
      const std::vector<std::string> systems = {std::string(system), r.system};
      core::Error err = ix.OnPattern(ctx, topic, core::TrimSpace(*comparison), category, systems, docIDs);
      if (err) {
        if (core::Error c = intakeCancellation(ctx, err)) return c;
        // This error ends the comparisons altogether, while other storing errors give up one
        // candidate and go on to the next related document.
        if (err.As<CandidateNotStoredError>()) {
          ix.report("candidate pattern not stored: {} — {}", topic, err.message());
          break;
        }
        ix.report("storing candidate pattern {} failed: {}", core::Quote(topic), err.message());
        continue;
      }
      // Recorded directly after storing and before the slower contradiction check, so that an
      // interruption during the check does not lead a retry to store the candidate again.
      if (core::Error rerr = recordStoredIntakeCandidate(ix, docID, *key)) {
        return core::Errorf("record stored candidate before remaining intake work: {}", rerr);
      }
      ix.report("candidate pattern stored: {}", topic);
    }
    ++done;
    ix.reportProgress("finding_connections", done, planned);

    // Loaded once so that the limit applied to the call and the one quoted in the message below
    // agree, even if the setting changes in between.
    const core::Duration checkBound = optionalCuriosityTimeout.load();
    auto check = detectCuriosity(ix, ctx, *comparison, checkBound);
    if (!check) {
      if (core::Error c = intakeCancellation(ctx, check.error())) return c;
      // The cancellation test above has already returned if ctx itself had expired, so a deadline
      // seen here concerns this call alone and the loop may continue.
      if (check.error().Is(core::ErrDeadlineExceeded)) {
        ix.report("{}, so the optional contradiction check was left out — the import and its review candidate are "
                  "complete",
                  httpclient::DidNotAnswerWithin(
                      "The model server (Ollama)",
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          (checkBound <= core::Duration() ? defaultOptionalCuriosityTimeout : checkBound).Chrono())));
      } else {
        ix.report("optional contradiction check skipped: {}", check.error().message());
      }
      continue;
    }
    CuriosityReply reply;
    // Unmarshal returns an error on failure, so a reply that is not valid JSON is passed over
    // quietly as "no contradiction".
    if (core::json::Unmarshal(core::TrimSpace(*check), reply)) continue;
    if (!reply.Contradiction || reply.Question.empty()) continue;
    auto ev = machineEdgeEvidence(ix, docIDs);
    if (!ev) return core::Errorf("prepare contradiction evidence: {}", ev.error());
    // Each document's edge names the other one and carries the same question, so the contradiction
    // can be found from either side.
    if (core::Error err =
            appendEdge(ix, docID, payload::Contradicts, contradictionEdge(r.docID, r.title, reply.Question, *ev))) {
      return err;
    }
    if (core::Error err =
            appendEdge(ix, r.docID, payload::Contradicts, contradictionEdge(docID, title, reply.Question, *ev))) {
      return err;
    }
    Curiosity c;
    c.Topic = reply.Question;
    c.Systems = {std::string(system), r.system};
    c.DocIDs = docIDs;
    // A queueing failure is merely reported: both edges already hold the question, so the finding
    // itself is not lost.
    if (core::Error err = EnqueueCuriosity(ix.DataDir, std::move(c))) {
      ix.report("could not queue curiosity {}: {}", core::Quote(reply.Question), err.message());
    } else {
      ix.report("curiosity queued: {}", reply.Question);
    }
  }
  // Also reached after a break or an empty related list; returning the context's state passes on a
  // cancellation that arrived during the last step.
  return ctx.Err();
}

// Runs intake for a document that is already stored, taking title and system from its manifest
// record and the summary from the vector store. It needs the summary to exist: an empty one is an
// error here, because intake would otherwise search with the embedding of an empty text.
core::Error IntakeDoc(Indexer& ix, const core::Context& ctx, std::string_view docID) {
  if (!ix.Manifest) return core::Errorf("document {} not in the manifest", docID);
  std::optional<DocRecord> rec = ix.Manifest->Get(docID);
  if (!rec) return core::Errorf("document {} not in the manifest", docID);
  if (!ix.Store) return core::NewError("vector store client is unavailable");
  auto summary = ix.Store->DocSummary(docID);
  if (!summary) return summary.error();
  if (summary->empty()) return core::Errorf("no summary stored for {} yet", core::Quote(rec->Title));
  return intake(ix, ctx, docID, rec->Title, rec->System, *summary);
}

}  // namespace vemo::indexer
