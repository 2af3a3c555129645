// Agent, the answer engine: the record the launcher fills once at start and
// every request shares, and the operations of an answer run on it.
//
// Thread-safe: the referenced clients and stores guard themselves, and every
// operation here may run from many answer tasks at once. The record's fields
// are set before the first request and never change while it serves.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/answer.h"
#include "internal/agent/telemetry.h"
#include "internal/agent/turn.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json_value.h"
#include "internal/core/task_group.h"
#include "internal/store/point.h"

namespace vemo::llm {
class Client;
}
namespace vemo::store {
class Client;
struct KeptSearchStats;
}  // namespace vemo::store
namespace vemo::learning {
class PolicyStore;
class Learning;
}  // namespace vemo::learning
namespace vemo::indexer {
class Manifest;
}

namespace vemo::agent {

// normalizeQuestion's result: the question to search with and the trace
// line that says what changed (empty when the question stayed as typed).
struct normalizedQuestion {
  std::string question;
  std::string note;
};

// searchAnswerMaterialContext's result: the hits and the failure.
struct materialSearch {
  std::vector<store::Hit> hits;
  core::Error err;
};

struct Agent;

// The reading of a question typed in Macedonian with Latin letters: Found
// when the capability list recognised it, Reading then the folded words
// joined by single spaces.
struct MacedonianReading {
  std::string Reading;
  bool Found = false;
};

// The answer pipeline proper: one question to one Reply, run on the answer
// task with the budgeted context, the run state in the options and the
// task's callback.
using answerPipeline = std::function<Reply(const Agent& agent, const core::Context& ctx, const std::string& message,
                                           const std::vector<Turn>& history, AnswerOptions& options, const Emit& emit)>;

// The answer tasks started by AnswerWithOptions that may outlive the call.
using answerTaskGroup = core::TaskGroup;

struct Agent {
  // Embeddings, the short model calls of the pipeline, the default writer.
  std::shared_ptr<llm::Client> LLM;
  // Passage count, searches, document summaries.
  std::shared_ptr<store::Client> Store;
  // The rulebook, read at the start of every question.
  std::shared_ptr<learning::PolicyStore> Policies;
  // Lessons, proposals and working-knowledge notes; may be absent.
  std::shared_ptr<learning::Learning> Learning;
  // Checks machine-suggested links before use.
  std::shared_ptr<indexer::Manifest> Manifest;
  // Answer statistics; absent means nothing is logged.
  std::shared_ptr<agent::Telemetry> Telemetry;

  // Reads a question typed in Macedonian with Latin letters; set by the
  // launcher from the capability list. Absent: no question is read so.
  std::function<MacedonianReading(std::string_view question)> MacedonianFromLatinica;
  // What a failed search tells the person about the search index, given
  // the search's error; set by the launcher, which starts the index it owns
  // again when it ends or stays silent. Absent (or empty):
  // searchIndexAdvice of fixed_replies.h.
  std::function<std::string(const core::Error& err)> SearchIndexAdvice;

  // A replacement for the answer pipeline, for tests of the run control and
  // of callers that need a scripted answer. Empty (the product's setting):
  // answerWithOptions runs the pipeline of pipeline.h.
  answerPipeline Pipeline;
  // The answer tasks of this record and its copies.
  std::shared_ptr<answerTaskGroup> Tasks = std::make_shared<answerTaskGroup>();

  // Answers one question within its time budget (answerAttemptBudget): runs
  // the pipeline on a task of its own, hands each of its events to emit on
  // the calling thread, in order, with a heartbeat every interval, and
  // returns the pipeline's reply; the time-out reply when the budget ended
  // first (an unfinished reply that arrived as it ended keeps its sources,
  // trace and evidence mode); an empty reply at once when ctx ends. Never
  // fails; emit is never called after the return. The options are a copy:
  // the run state and approval mark of the run stay inside it.
  Reply AnswerWithOptions(const core::Context& ctx, std::string_view message, std::vector<Turn> history,
                          AnswerOptions options, Emit emit) const;
  // The pipeline with the run's own context, options and callback:
  // question preparation, retrieval and admission, writing and checking
  // (pipeline.h). Never fails; every failure is a Reply.
  Reply answerWithOptions(const core::Context& ctx, const std::string& message, const std::vector<Turn>& history,
                          AnswerOptions& options, const Emit& emit) const;
  // Blocks until every answer task started through this record or a copy
  // of it, and every answer writer still running, has ended (for a server's
  // shutdown).
  void WaitAnswerTasks() const;

  // One similarity search for the passages that may answer a question,
  // restricted by route, derived filters and concept ids, over-fetched three
  // times among the passages the records name (searchRecordedPassages),
  // collapsed and diversified to limit; validated working notes join
  // by score when allowDerived, no derived filter applies and the learning
  // store grants its read (held for the note search alone). A failed passage
  // search or note search fails the whole call with the store's error.
  materialSearch searchAnswerMaterialContext(const core::Context& ctx, std::span<const float> vector,
                                             std::string_view route, const std::map<std::string, std::string>& derived,
                                             const std::vector<std::string>& conceptIDs, bool allowDerived,
                                             int limit) const;

  // The hits a search gave, without the document points the library's
  // records do not name (keepRecordedHits over Manifest; all of them when
  // there is no manifest to check against).
  std::vector<store::Hit> keepRecordedPassages(std::vector<store::Hit> hits) const;

  // A similarity search for at most limit hits, best first, that the
  // records name (keepRecordedPassages), never crowded out by passages they
  // do not name: when the records drop hits from a full page, the store is
  // asked again with the dropped documents and versions left out and a
  // page twice as wide, until limit hits are kept or the index has no more
  // (store::SearchKept; stats, when given, counts the searches). A search
  // the records leave whole is one request of limit, its hits unchanged. A
  // failed search fails the call with the store's error.
  // filter is a store filter (store::Filter).
  core::Result<std::vector<store::Hit>> searchRecordedPassages(std::span<const float> vector,
                                                               const core::json::Value& filter, int limit,
                                                               store::KeptSearchStats* stats = nullptr) const;
  // The records' version of a document (the manifest's hash), nullopt when
  // it has no record; Manifest must be set.
  std::function<std::optional<std::string>(std::string_view docID)> recordedHashLookup() const;

  // The question with its typing errors cleaned by the model when the
  // rule-based checks accept the model's version; otherwise the trimmed
  // question is not used and the typed one comes back unchanged with an
  // empty note. Never fails; at most one bounded model call of 12 s.
  normalizedQuestion normalizeQuestion(const core::Context& ctx, std::string_view question) const;
};

}  // namespace vemo::agent
