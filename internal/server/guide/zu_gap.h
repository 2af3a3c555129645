// The guide's library search and the coverage reading: which documents hold
// passages on a subject, named by title with counts (no answer written, no
// document text read); the citation line of every reply built from facts
// about the base; and the gap log, the in-memory list of coverage subjects
// that nothing covered during this run.
//
// zuAgentSearch is safe from any thread (it holds no state of its own);
// zuSessionLog guards itself with its own lock, held only while one question
// is noted or gaps() copies. The other functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_base.h"
#include "internal/store/point.h"

namespace vemo::agent {
struct Agent;
}

namespace vemo::server {

inline constexpr int zuCoverPassages = 60;  // passages searched per coverage question
inline constexpr int zuCoverShown = 5;      // documents named
inline constexpr size_t zuGapKeep = 50;     // subjects held in the gap log
inline constexpr int64_t zuGapAsks = 3;     // notes before the gap suggestion uses a subject
inline constexpr std::chrono::seconds zuCoverEmbedDeadline{20};

inline const core::Error errZUSearchUnavailable = core::NewError("the library search is not available in this session");

// The route sentence of the coverage reading.
inline constexpr std::string_view zuCoverRoute =
    "answered on this computer by searching your library with the library search model; titles and counts only, no "
    "answer was written by a model and no document text was read";

// The library search over stored passages. Replaceable; the guide itself
// only uses zuAgentSearch.
class zuLibrarySearch {
 public:
  virtual ~zuLibrarySearch() = default;
  // The hits for subject, highest score first, at most limit; or an error.
  virtual core::Result<std::vector<store::Hit>> CoverSearch(const core::Context& ctx, std::string_view subject,
                                                            int limit) const = 0;
};

// The search over the answer engine's model-server and vector-store clients:
// the subject embedded within 20 seconds of ctx (an embedding error is
// returned unchanged), then a search of the passages (level "leaf") that
// the library's records name (Agent::searchRecordedPassages), under the
// store client's own time-out. Without the agent or either client:
// errZUSearchUnavailable.
class zuAgentSearch : public zuLibrarySearch {
 public:
  explicit zuAgentSearch(std::shared_ptr<const agent::Agent> agent) : agent_(std::move(agent)) {}
  core::Result<std::vector<store::Hit>> CoverSearch(const core::Context& ctx, std::string_view subject,
                                                    int limit) const override;

 private:
  std::shared_ptr<const agent::Agent> agent_;
};

// The documents of the hits, in the order of their first hit, each with its
// number of hits: hits without a non-empty text doc_id are skipped; the title
// is the manifest's (zuTitleOf) when engine's manifest holds the document,
// else the first hit's payload title; untitled documents are dropped. Sorted
// stably by count, highest first; at most limit. engine may be null.
std::vector<ZUBaseCite> zuCoverage(const std::vector<store::Hit>& hits, const indexer::Indexer* engine, int limit);

// Fills reply with the coverage reading of subject over base, searching with
// search (may be null), in the reply's language (zuCardLanguage); returns how
// it ended. The citation line is left to the caller.
zuCoverOutcome zuAnswerCoverage(const appmanifest::Loaded& list, ZUReply& reply, std::string_view subject,
                                const zuLibrarySearch* search, const ZUBase& base, const indexer::Indexer* engine);

// "read from your own base on this computer — " and the distinct non-empty
// sources of the facts joined by "; " in order, or "… — nothing was
// available to read" when there are none.
std::string zuBaseCitation(const std::vector<ZUFact>& facts);
// "The search reported: <error text>."
std::string zuCannotReadWhy(const core::Error& err);

// One subject of the gap log.
struct zuGap {
  std::string Subject;  // as first asked
  int64_t Count = 0;
  core::Time First;
  core::Time Last;
};

// The gap log: coverage subjects nothing covered, keyed by the subject
// lower-cased and trimmed, at most zuGapKeep (the least recently asked leaves
// first). In memory for the run only.
class zuSessionLog {
 public:
  explicit zuSessionLog(std::function<core::Time()> clock = nullptr) : clock_(std::move(clock)) {}

  // Notes a coverage question (reading "coverage", non-blank subject key)
  // whose reply says nothing covered it (search unavailable, failed, or no
  // passage matched); any other question or outcome is ignored.
  void noteCoverage(const appmanifest::Resolution& res, const ZUReply& reply);
  // Copies of the subjects noted at least n times: highest count first,
  // equal counts the more recently asked first.
  std::vector<zuGap> gaps(int64_t n) const;

 private:
  std::function<core::Time()> clock_;
  mutable std::mutex mu_;
  std::optional<std::map<std::string, zuGap>> bySubject_;
};

}  // namespace vemo::server
