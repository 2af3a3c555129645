// Retrieval attempts and evidence admission: the searches of each attempt,
// the retrieval judge and its rewrites, the source-support valve, the
// semantic judge, the passage fallback of the GLOBAL route, the stops when
// nothing is admitted, the score cliff, the numbered sources and one
// machine-suggested linked document.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "internal/agent/answer_material.h"
#include "internal/agent/fixed_replies.h"
#include "internal/agent/machine_connection.h"
#include "internal/agent/pipeline.h"
#include "internal/agent/search_query.h"
#include "internal/agent/semantic_support.h"
#include "internal/agent/writer_prompts.h"
#include "internal/llm/llm.h"
#include "internal/retrieval/direct_support.h"
#include "internal/store/store.h"

namespace vemo::agent {

// Keeps hits up to the first large gap between neighbouring scores. The loop starts at index 2, so
// the gap between the first two hits is not tested and two hits survive any cliff. If
// scoreCliffDrop were 0.10, scores 0.90, 0.70, 0.68, 0.50 would give gaps of 0.02 and 0.18 from
// index 2 on, and the list would be cut to three. Lists of zero, one or two hits come back
// unchanged. Neighbours are compared in the order given, and a rise in score gives a negative gap.
std::vector<store::Hit> cutCliff(std::vector<store::Hit> hits) {
  for (size_t i = 2; i < hits.size(); ++i) {
    if (hits[i - 1].Score - hits[i].Score >= scoreCliffDrop) {
      hits.resize(i);
      break;
    }
  }
  return hits;
}

namespace {

double seconds(core::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The floor is inclusive, the order of the hits is kept and the input list stays untouched, so the
// valve can filter the same hits more than once.
std::vector<store::Hit> atOrAbove(const std::vector<store::Hit>& hits, double floor) {
  std::vector<store::Hit> out;
  for (const store::Hit& h : hits) {
    if (h.Score >= floor) out.push_back(h);
  }
  return out;
}

// A missing key and a value that is not a string both give an empty text, so callers need only one
// test for "nothing usable here".
std::string payloadText(const store::PayloadMap& payload, std::string_view key) {
  auto it = payload.find(std::string(key));
  if (it == payload.end() || !it->second.IsString()) return "";
  return it->second.String();
}

// One search: the hits, or the failure reply that ends the run.
struct searchOutcome {
  std::vector<store::Hit> hits;
  // When set, hits is empty and the caller must return this reply at once.
  std::optional<Reply> reply;
};

// The answer material for the run's filters; a run without a vector store
// finds nothing and fails as a failed search would.
materialSearch findMaterial(const answerRun& run, std::span<const float> vector, std::string_view route,
                            const std::vector<std::string>& conceptIDs, int limit) {
  if (!run.agent.Store) return {{}, core::NewError("no vector store")};
  return run.agent.searchAnswerMaterialContext(run.ctx, vector, route, run.derived, conceptIDs,
                                               run.pol.AllowsDerivedKnowledge(), limit);
}

// Turns a search into hits or a final reply, so that attemptPass can treat its up to three
// searches per attempt alike.
searchOutcome search(answerRun& run, std::span<const float> vector, std::string_view route,
                     const std::vector<std::string>& conceptIDs, int limit) {
  materialSearch got = findMaterial(run, vector, route, conceptIDs, limit);
  // The stop is tested before the error, so a search broken off by a stop is answered as a stop
  // and not as an unavailable search.
  if (auto r = run.stopped()) return {{}, std::move(r)};
  if (got.err) {
    // The advice callback is optional; without one the reply gets an empty advice text.
    const std::string advice = run.agent.SearchIndexAdvice ? run.agent.SearchIndexAdvice(got.err) : std::string();
    return {{}, searchUnavailableReply(run.trace, got.err, advice)};
  }
  return {std::move(got.hits), std::nullopt};
}

// The hits have a meaning only when admitted is true. Callers leave run.hits alone on a refusal,
// so the retrieval or semantic judge can still look at them.
struct valveOutcome {
  std::vector<store::Hit> hits;
  bool admitted = false;
};

// The source-support valve: admits the above-floor passages when they carry
// the wording's distinctive terms in their own text; widen asks for a few
// more passages first.
valveOutcome sourceSupportValve(answerRun& run, std::string_view wording, const std::vector<store::Hit>& hits,
                                std::span<const float> vector, bool widen) {
  const double floor = run.valveFloor;
  const int64_t topK = run.pol.TopK;
  // Support is tested on the hits and again on the reranked list, so a refusal at either step
  // admits nothing.
  if (!retrieval::retrievalHasDirectLexicalSupport(wording, hits, floor)) return {};
  const std::vector<store::Hit> floored = atOrAbove(hits, floor);
  const std::vector<store::Hit> reranked = retrieval::rerankDirectSourceHits(wording, floored, topK);
  if (reranked.empty() || !retrieval::retrievalHasDirectLexicalSupport(wording, reranked, floor)) return {};
  // The evidence is built from every passage at or above the floor, not from the reranked list.
  // The reranked list decides whether to admit; passages without the exact terms may still reach
  // the writer as context.
  std::vector<store::Hit> evidence = retrieval::orderAcceptedEvidence(wording, floored, topK);
  if (reranked.size() < evidence.size()) {
    run.note(fmt::format(
        "evidence: the answer writer receives all {} passages above the {:.2f} floor (with exact question terms: {})",
        evidence.size(), floor, reranked.size()));
  }
  // The test is the same as topK > 0. With a topK of 5 the wider search asks for 7 passages; with
  // 0 it is skipped.
  if (widen && topK + 2 > 2) {
    materialSearch more = findMaterial(run, vector, run.route, run.conceptIDs, static_cast<int>(topK + 2));
    // Widening can only replace evidence that was already accepted. If the search fails, or the
    // wider list does not pass the same tests, control falls through to the evidence found before.
    if (!more.err) {
      const std::vector<store::Hit> widened = atOrAbove(more.hits, floor);
      if (retrieval::retrievalHasDirectLexicalSupport(wording, widened, floor)) {
        const std::vector<store::Hit> reranked2 = retrieval::rerankDirectSourceHits(wording, widened, topK);
        if (!reranked2.empty() && retrieval::retrievalHasDirectLexicalSupport(wording, reranked2, floor)) {
          std::vector<store::Hit> evidence2 = retrieval::orderAcceptedEvidence(wording, widened, topK);
          run.note(fmt::format(
              "direct support: widened to {} passages (with exact question terms: {}) \u2014 the answer writer "
              "receives {}",
              widened.size(), reranked2.size(), evidence2.size()));
          return {std::move(evidence2), true};
        }
      }
    }
  }
  return {std::move(evidence), true};
}

// One pass of the attempt loop over the current route. A reply ends the
// run; otherwise run.retrievalAccepted says whether run.hits are admitted.
std::optional<Reply> attemptPass(answerRun& run) {
  // The starting query goes in first, and the same set is handed to both places that take a
  // rewrite, so they share one record of the wordings used in this pass.
  searchQuerySet seen{normalizeSearchQuery(run.searchQuery)};
  std::string wording = run.searchQuery;
  // admitEvidence may run a second pass after the GLOBAL route. Results of the first pass must not
  // leak into the second, nor into the telemetry and the choice of reply that read these flags.
  run.judgeRan = run.judgeOK = run.retrievalAccepted = run.wordingUnverifiable = false;
  const int64_t maxRetries = run.pol.MaxRetries;
  const int limit = static_cast<int>(run.pol.TopK);
  const double floor = run.valveFloor;

  // The loop has no end condition of its own. It stays bounded because both continue statements
  // need attempt < maxRetries, so a maxRetries of 2 allows at most three attempts, numbered 0, 1
  // and 2. A new continue must keep that condition.
  for (int64_t attempt = 0;; ++attempt) {
    if (auto r = run.stopped()) return r;
    const auto start = core::Clock::now();
    std::vector<float> vector;
    if (attempt == 0) {
      // The first attempt reuses the vector the run already holds; only a rewritten wording is
      // embedded anew.
      vector = run.qvec;
    } else {
      core::Result<std::vector<float>> v = std::unexpected(core::NewError("no model client"));
      if (run.agent.LLM) v = run.agent.LLM->Embed(run.ctx, wording);
      // A failed embedding is not an error for the user. Unless the run was stopped, the pass ends
      // with nothing accepted, and run.hits still holds what the previous attempt found, which
      // admitEvidence can offer to the semantic judge.
      if (!v) return run.stopped();
      vector = std::move(*v);
    }
    run.stage(fmt::format("searching (attempt {})", attempt + 1));
    searchOutcome found = search(run, vector, run.route, run.conceptIDs, limit);
    if (found.reply) return found.reply;
    // MinScore decides which hits are kept at all. The valve applies run.valveFloor, which is
    // equal or higher, so a hit can be kept here and still not count as direct support.
    run.hits = atOrAbove(found.hits, run.pol.MinScore);

    // An empty GLOBAL search is repeated over passages with the same vector and without concept
    // filters. The route changes only if that finds something, and then stays LOCAL for later
    // attempts and for addLinkedContext.
    if (run.route == "GLOBAL" && run.hits.empty()) {
      searchOutcome passages = search(run, vector, "LOCAL", {}, limit);
      if (passages.reply) return passages.reply;
      std::vector<store::Hit> kept = atOrAbove(passages.hits, run.pol.MinScore);
      if (!kept.empty()) {
        run.route = "LOCAL";
        run.note("no source overviews matched \u2014 searched original passages instead");
        run.hits = std::move(kept);
      }
    }
    if (run.hits.empty() && !run.conceptIDs.empty()) {
      // The filter is cleared for good, so later attempts and the valve's wider search also cover
      // the whole base.
      run.conceptIDs.clear();
      run.note("concept routing found nothing \u2014 widened to the whole base");
      searchOutcome whole = search(run, vector, run.route, {}, limit);
      if (whole.reply) return whole.reply;
      run.hits = atOrAbove(whole.hits, run.pol.MinScore);
    }
    // The count is the one left after the fallback searches, and the time covers them and any
    // embedding too, because the clock started before both.
    run.note(fmt::format("attempt {}: {} passages \u2265 {:.2f} ({:.1f}s)", attempt + 1, run.hits.size(),
                         run.pol.MinScore, seconds(core::Clock::now() - start)));
    // Judged once per pass, on the starting query. Later rewrites do not change it, because
    // admitEvidence uses it to explain to the user what was wrong with that wording.
    if (attempt == 0) {
      run.wordingUnverifiable = retrieval::retrievalWordingUnverifiable(run.searchQuery, run.hits, floor);
    }

    // A high top score alone admits nothing. It only lets the valve run before the judge; if the
    // valve finds the terms in the text, the judge call is saved. The first hit is taken as the
    // top score, so this relies on the hits arriving best first.
    if (!run.hits.empty() && run.hits.front().Score >= run.gate) {
      run.note(
          fmt::format("top score {:.2f} \u2265 {:.2f} \u2014 checking the source-support valve before skipping "
                      "the judge",
                      run.hits.front().Score, run.gate));
      valveOutcome valve = sourceSupportValve(run, wording, run.hits, vector, false);
      if (valve.admitted) {
        run.hits = std::move(valve.hits);
        run.note(
            fmt::format("judge skipped \u2014 valve accepted exact text support at or above the {:.2f} floor", floor));
        run.retrievalAccepted = true;
        return std::nullopt;
      }
      run.note("source-support valve found no direct text support");
      // Without retries the judge is not available, and the code at the end of the loop would only
      // put the same hits through the same valve again. The pass therefore ends here, unaccepted.
      if (maxRetries < 1) {
        run.note("retrieval judge could not run because max retries is 0");
        return std::nullopt;
      }
      run.note("source-support valve did not accept \u2014 asking the retrieval judge");
    }

    // False only on attempt 0 with no retries allowed. With a maxRetries of 1, attempt 0 enters
    // because 1 > 0 and attempt 1 enters because it is past the first, so the last rewritten
    // search is judged as well.
    if (maxRetries > attempt || attempt > 0) {
      if (!run.hits.empty()) {
        run.stage("judging retrieval");
        reflectVerdict verdict = reflect(run.agent, run.ctx, wording, run.hits);
        // Tested before the verdict is read, so a judge call cut short by a stop does not pass for
        // an unavailable judge.
        if (auto r = run.stopped()) return r;
        // The judge's yes admits the hits as they stand, without the valve's test for exact terms.
        if (verdict.outcome == reflectSufficient) {
          run.note(fmt::format("retrieval judge affirmed attempt {} as sufficient", attempt + 1));
          run.judgeRan = run.judgeOK = run.retrievalAccepted = true;
          return std::nullopt;
        }
        if (verdict.outcome == reflectRewrite && attempt < maxRetries) {
          // If the proposed query is not accepted as new, control falls through to the valve below
          // instead of searching again.
          if (auto next = nextSearchRewrite(wording, verdict.betterQuery, seen)) {
            wording = std::move(*next);
            run.note("reflect: insufficient \u2192 retry as: " + wording);
            // Stays set through the following attempts, so the telemetry records the judge even if
            // the next search finds nothing to judge.
            run.judgeRan = true;
            continue;
          }
        }
        // Only a note: the rewrite is not used. With a maxRetries of 1, a rewrite proposed on
        // attempt 1 ends here and the passages go to the valve.
        if (verdict.outcome == reflectRewrite && attempt >= maxRetries) {
          run.note(
              "retrieval judge proposed another rewrite after the retry budget was exhausted \u2014 evaluating the "
              "final passages through the valve");
        }
        const bool unavailable = verdict.outcome == reflectJudgeUnavailable;
        // The judge did not affirm the passages, so the valve has the last word in this pass and
        // may fetch a few more. It tests the current wording, which after a rewrite differs from
        // run.searchQuery.
        valveOutcome valve = sourceSupportValve(run, wording, run.hits, vector, true);
        if (valve.admitted) {
          run.hits = std::move(valve.hits);
          run.note(unavailable ? fmt::format("reflect: judge unavailable \u2014 accepted only because exact query "
                                             "terms matched source text at or above the {:.2f} floor",
                                             floor)
                               : std::string("reflect: judge found insufficient, but exact query terms matched the "
                                             "retrieved sources \u2014 kept source-backed evidence"));
          run.retrievalAccepted = true;
        } else {
          run.note(unavailable
                       ? "reflect: judge unavailable and no direct source support \u2014 nothing was accepted on "
                         "uncertainty"
                       : "reflect: insufficient, but no materially new search query was produced");
        }
        run.judgeRan = true;
        return std::nullopt;
      }
      // No hits means there is nothing to judge, so the model is asked for a better query instead.
      // This path does not set judgeRan, since no verdict was given.
      if (attempt < maxRetries) {
        run.stage("improving search query");
        core::Result<std::string> better = improveSearchQuery(run.agent, run.ctx, wording);
        if (auto r = run.stopped()) return r;
        if (!better) {
          run.note("search query improvement was unavailable \u2014 no judge result was recorded");
          return std::nullopt;
        }
        if (auto next = nextSearchRewrite(wording, *better, seen)) {
          wording = std::move(*next);
          run.note("search query improved \u2192 retry as: " + wording);
          continue;
        }
        run.note("search query improvement produced no materially new query");
        return std::nullopt;
      }
      run.note("final rewritten search found no passages to evaluate");
      return std::nullopt;
    }

    // Reached only on attempt 0 without retries, when there were no hits or the best one scored
    // below the gate. The valve runs once and the pass ends either way.
    run.note("retrieval judge did not run because max retries is 0 \u2014 checking the source-support valve");
    valveOutcome valve = sourceSupportValve(run, wording, run.hits, vector, false);
    if (valve.admitted) {
      run.hits = std::move(valve.hits);
      run.note("max-retries-0 valve accepted exact text support at or above the evidence floor");
      run.retrievalAccepted = true;
    } else {
      run.note("max-retries-0 valve found no direct text support");
    }
    return std::nullopt;
  }
}

// The first readable summary of a machine-suggested related document of
// the first admitted passage's document, as one more source.
void addLinkedContext(answerRun& run) {
  // Only passage answers under a policy that allows derived knowledge get the extra source, since
  // the added text is a summary and not original wording. Every failure below leaves the sources
  // as they are.
  if (run.route != "LOCAL" || !run.pol.AllowsDerivedKnowledge() || run.hits.empty() || !run.agent.Store) return;
  const std::string docID = payloadText(run.hits.front().Payload, "doc_id");
  // Lessons, notes and concepts have ids with a hyphen and no summary.
  if (docID.empty() || docID.find('-') != std::string::npos) return;
  core::Result<std::optional<store::PayloadMap>> summary = run.agent.Store->DocSummaryPayload(docID);
  if (!summary || !*summary) return;
  auto related = (*summary)->find("related_docs");
  if (related == (*summary)->end() || !related->second.IsArray()) return;
  // Takes the first suggestion that passes all the checks. An unusable entry moves on to the next,
  // and the return at the end of the body keeps it to one added source.
  for (const core::json::Value& entry : related->second.Items()) {
    if (!entry.IsObject()) {
      run.note("machine-suggested linked context skipped: stored suggestion is malformed");
      continue;
    }
    // The later checks read this presented edge and not the stored entry, because the outdated
    // mark and its reason are looked up here.
    const core::json::Value edge = PresentMachineConnection(run.agent.Manifest.get(), docID, entry);
    const core::json::Value* outdated = edge.Find("outdated");
    if (outdated && outdated->IsBool() && outdated->Bool()) {
      const core::json::Value* reason = edge.Find("outdated_reason");
      run.note("machine-suggested linked context skipped: " +
               (reason && reason->IsString() ? reason->String() : std::string()));
      continue;
    }
    const core::json::Value* target = edge.Find("doc_id");
    if (!target || !target->IsString() || target->String().empty()) continue;
    core::Result<std::optional<store::PayloadMap>> linked = run.agent.Store->DocSummaryPayload(target->String());
    if (!linked || !*linked) continue;
    // A summary the records do not name (another version's) is not added.
    store::Hit asHit;
    // keepRecordedPassages works on hits, so the summary is wrapped in one. The payload is copied,
    // which leaves linked readable for the text and title below.
    asHit.Payload = **linked;
    if (run.agent.keepRecordedPassages({std::move(asHit)}).empty()) {
      run.note("machine-suggested linked context skipped: its summary is not of the recorded version");
      continue;
    }
    const std::string text = payloadText(**linked, "text");
    if (text.empty()) continue;
    Source s;
    // Continues the numbering of the existing sources: after three sources this one becomes number
    // 4. It is added to run.sources only; run.hits stays the list of admitted passages.
    s.N = static_cast<int>(run.sources.size()) + 1;
    s.Title = payloadText(**linked, "title");
    s.Section = "(a source VE MO suggested as connected)";
    s.Text = text;
    s.Basis = "AI summary of your sources (derived) \u00b7 machine-suggested connection";
    run.note("machine-suggested linked context added: " + s.Title);
    run.sources.push_back(std::move(s));
    return;
  }
}

}  // namespace

std::optional<Reply> admitEvidence(answerRun& run) {
  // A SkipJudgeAbove of zero or less means "not set" and gives the default.
  run.gate = run.pol.SkipJudgeAbove > 0 ? run.pol.SkipJudgeAbove : defaultJudgeSkipScore;
  // The policy can raise the floor but not lower it below minEvidenceFloor. If that were 0.50, a
  // MinScore of 0.30 would still give 0.50, and one of 0.60 would give 0.60.
  run.valveFloor = std::max(run.pol.MinScore, minEvidenceFloor);
  // A gate below the floor would send hits to the valve early although none of them could count as
  // evidence there.
  if (run.gate < run.valveFloor) {
    run.note(fmt::format("retrieval skip threshold {:.2f} was clamped to the approved {:.2f} evidence floor", run.gate,
                         run.valveFloor));
    run.gate = run.valveFloor;
  }

  // Runs attemptPass at most twice. The second round needs the GLOBAL route and an unset
  // triedPassageFallback, and the end of the body changes both.
  for (;;) {
    if (auto r = attemptPass(run)) return r;
    if (auto r = run.stopped()) return r;
    if (!run.retrievalAccepted) {
      noteFunc note = [&run](std::string_view line) { run.note(std::string(line)); };
      if (semanticSupportAffordable(run.ctx, note)) {
        // The semantic judge gets run.searchQuery, not a rewrite from the pass, so the passages
        // are measured against what the run set out to find.
        auto [admitted, ok] =
            admitThroughSemanticSupport(run.agent, run.ctx, run.searchQuery, run.hits, note, run.valveFloor);
        // When ok is false, run.hits is kept and retrievalAccepted stays false.
        if (ok) {
          run.hits = std::move(admitted);
          run.retrievalAccepted = true;
        }
        if (auto r = run.stopped()) return r;
      }
    }
    if (run.retrievalAccepted || run.route != "GLOBAL" || !run.pol.AllowsDerivedKnowledge() ||
        run.triedPassageFallback) {
      break;
    }
    // The next pass starts over with the same query, vector and retry budget, this time on
    // passages.
    run.route = "LOCAL";
    run.note("whole-library overviews gave no usable support \u2014 searching the passages themselves");
    run.triedPassageFallback = true;
  }

  if (!run.retrievalAccepted) {
    if (run.wordingUnverifiable) {
      run.note(run.standaloneRewriteUsed
                   ? "wording check: above-floor passages were present, but the standalone search version had no "
                     "usable distinctive topic term"
                   : "wording check: above-floor passages were present, but the original question had no usable "
                     "distinctive topic term");
    }
    run.note(
        "retrieval was not affirmed by a judge or the source-support valve \u2014 weak matches were not used as "
        "evidence");
    // From here on an empty list means "no evidence". Without this, weak matches would get past
    // the check below and be numbered as sources.
    run.hits.clear();
  }
  // Tests the hits and not the flag, so an admitted but empty list would also stop here.
  if (run.hits.empty()) {
    const TelemetryEvent fallback{.Fallback = true, .JudgeRan = run.judgeRan, .JudgeSufficient = run.judgeOK};
    // Strict mode always stops. Guided mode stops until the user allows general knowledge. What
    // remains, guided with that permission or another mode, gets a general answer. Telemetry is
    // logged before each return.
    if (run.evidenceMode == "strict") {
      run.note("nothing above cutoff \u2014 strict evidence mode stops here");
      run.logTelemetry(fallback);
      return run.wordingUnverifiable ? wordingEvidenceOnlyReply(run.trace, run.evidenceMode, run.standaloneRewriteUsed)
                                     : evidenceOnlyReply(run.trace, run.evidenceMode);
    }
    if (run.evidenceMode == "guided" && !run.opts.AllowGeneral) {
      run.note("nothing above cutoff \u2014 waiting for permission to use general knowledge");
      run.logTelemetry(fallback);
      return run.wordingUnverifiable ? wordingPermissionReply(run.trace, run.evidenceMode, run.standaloneRewriteUsed)
                                     : permissionReply(run.trace, run.evidenceMode);
    }
    run.note("nothing above cutoff \u2014 falling back to general model knowledge");
    run.logTelemetry(fallback);
    return generalKnowledgeAnswer(run, "", run.wordingUnverifiable, run.standaloneRewriteUsed);
  }

  // The size is saved first because the list is moved into cutCliff.
  const size_t before = run.hits.size();
  run.hits = cutCliff(std::move(run.hits));
  if (run.hits.size() < before) {
    run.note(fmt::format("passage budget: {} \u2192 {} (score cliff)", before, run.hits.size()));
  }

  // Sources are made only after the cliff cut, so dropped hits take no number.
  run.sources = toSources(run.hits);
  ledSources led = leadWithOriginalSources(std::move(run.sources));
  run.sources = std::move(led.sources);
  if (led.moved > 0) {
    run.note(
        fmt::format("evidence order: your own source passages lead the writer packet \u2014 {} approved working "
                    "note(s) follow as support",
                    led.moved));
  }
  // Comes after the reordering, so the suggested summary stands behind the admitted sources, and
  // its number follows theirs.
  addLinkedContext(run);
  return std::nullopt;
}

}  // namespace vemo::agent
