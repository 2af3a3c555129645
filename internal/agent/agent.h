// Agent, the answer engine: the record the launcher fills once at start and
// every request shares, and the operations of an answer run on it.
//
// Thread-safe: the referenced clients and stores guard themselves, and every
// operation here may run from many answer tasks at once. The record's fields
// are set before the first request and never change while it serves.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/learning_reads.h"
#include "internal/agent/telemetry.h"
#include "internal/core/context.h"
#include "internal/store/point.h"

namespace vemo::llm {
class Client;
}
namespace vemo::store {
class Client;
}
namespace vemo::learning {
class PolicyStore;
}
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

struct Agent {
  // Embeddings, the short model calls of the pipeline, the default writer.
  std::shared_ptr<llm::Client> LLM;
  // Passage count, searches, document summaries.
  std::shared_ptr<store::Client> Store;
  // The rulebook, read at the start of every question.
  std::shared_ptr<learning::PolicyStore> Policies;
  // Lessons, proposals and working-knowledge notes; may be absent.
  std::shared_ptr<LearningReads> Learning;
  // Checks machine-suggested links before use.
  std::shared_ptr<indexer::Manifest> Manifest;
  // Answer statistics; absent means nothing is logged.
  std::shared_ptr<agent::Telemetry> Telemetry;

  // One similarity search for the passages that may answer a question,
  // restricted by route, derived filters and concept ids, over-fetched three
  // times, collapsed and diversified to limit; validated working notes join
  // by score when allowDerived, no derived filter applies and the learning
  // store grants its read (held for the note search alone). A failed passage
  // search or note search fails the whole call with the store's error.
  materialSearch searchAnswerMaterialContext(const core::Context& ctx, std::span<const float> vector,
                                             std::string_view route, const std::map<std::string, std::string>& derived,
                                             const std::vector<std::string>& conceptIDs, bool allowDerived,
                                             int limit) const;

  // The question with its typing errors cleaned by the model when the
  // rule-based checks accept the model's version; otherwise the trimmed
  // question is not used and the typed one comes back unchanged with an
  // empty note. Never fails; at most one bounded model call of 12 s.
  normalizedQuestion normalizeQuestion(const core::Context& ctx, std::string_view question) const;
};

}  // namespace vemo::agent
