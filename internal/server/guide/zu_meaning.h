// The meaning index: embedding vectors of the informative capability
// entries, built once per server run in the background with the local
// embedding model, cached under the data folder
// (zu-cache/capability-index.json) so that a restart does not embed the list
// again, and searched with a centred cosine similarity. A question that
// matched no entry by its words gets the entries nearest in meaning as
// did-you-mean cards; while no index is ready it simply gets none.
//
// A published zuMeaningIndex never changes, so any number of searches read
// it without a lock. zuMeaningState belongs to one Server (Server::zuMeaning):
// its fields are guarded by its mu, which is never held while embedding or
// reading and writing files. The build runs on a thread the Server owns;
// Server::Shutdown and the Server's destruction cancel and join it, and a
// cancelled build publishes nothing and writes no cache. The free functions
// are pure and safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/core/time.h"

namespace vemo::llm {
class Client;
}

namespace vemo::server {

inline constexpr std::string_view zuMeaningMethod = "centred-cosine-1";
inline constexpr size_t zuMeaningLeastInfo = 25;  // informative bytes an entry needs
inline constexpr size_t zuMeaningBatch = 32;      // texts per embedding request
inline constexpr int zuMeaningShown = 3;          // nearest entries a missed question gets
inline constexpr double zuMeaningLeastScore = 0.25;
inline constexpr std::chrono::milliseconds zuMeaningDeadline{1200};  // embedding one question
inline constexpr std::chrono::minutes zuMeaningBuildDeadline{10};

inline const core::Error errZUMeaningVectorCount =
    core::NewError("the library search model returned the wrong number of vectors for the capability list");

// The embedding operations the index needs; one vector per text, in order.
class zuEmbedder {
 public:
  virtual ~zuEmbedder() = default;
  virtual core::Result<std::vector<float>> Embed(const core::Context& ctx, std::string_view text) const = 0;
  virtual core::Result<std::vector<std::vector<float>>> EmbedBatch(const core::Context& ctx,
                                                                   const std::vector<std::string>& texts) const = 0;
};

// The local model-server client as a zuEmbedder.
class zuClientEmbedder : public zuEmbedder {
 public:
  explicit zuClientEmbedder(std::shared_ptr<llm::Client> client) : client_(std::move(client)) {}
  core::Result<std::vector<float>> Embed(const core::Context& ctx, std::string_view text) const override;
  core::Result<std::vector<std::vector<float>>> EmbedBatch(const core::Context& ctx,
                                                           const std::vector<std::string>& texts) const override;

 private:
  std::shared_ptr<llm::Client> client_;
};

// One search result: the capability entry and its centred cosine.
struct zuNear {
  appmanifest::Entry Entry;
  double Score = 0;
};

// One built index. Vectors are unit length; Mean is their mean (absent
// when there is no vector); Centred holds each stored vector centred
// against Mean, computed once when the index is made (not in the cache).
struct zuMeaningIndex {
  std::string Model;
  std::string Method;
  std::string List;
  int64_t Dim = 0;
  std::vector<std::string> IDs;
  std::vector<std::vector<float>> Vectors;
  std::optional<std::vector<float>> Mean;
  core::Time BuiltAt;
  std::vector<std::vector<float>> Centred;

  // Fills Centred from Vectors and Mean.
  void centre();
  // The entries of list nearest to the question vector (already unit length
  // and centred), best first, scores of at least zuMeaningLeastScore, equal
  // scores by id; ids no longer in list are skipped. At most k; none for
  // k <= 0.
  std::vector<zuNear> nearest(const appmanifest::Manifest& list, std::span<const float> question, int k) const;
};

// The entries worth embedding, sorted by id: never a route; always a screen,
// setting or answering preference; any other with at least 25 informative
// bytes (name, does, and every alias not equal to the name).
std::vector<appmanifest::Entry> zuMeaningEntries(const appmanifest::Manifest& list);
bool zuMeaningInformative(const appmanifest::Entry& e);
// The text embedded for an entry: name, aliases, screen label, section,
// does, note and the values joined by ", ", the non-empty parts (the name
// always) joined by ". ".
std::string zuMeaningText(const appmanifest::Entry& e);
// The first 24 hexadecimal digits of SHA-256 over id, 0, text, 0 of each
// entry in order.
std::string zuMeaningListHash(const std::vector<appmanifest::Entry>& entries);

// v scaled to unit length: the sum of squares in double precision, each
// component divided in single precision by the single-precision root; a
// zero vector unchanged.
std::vector<float> zuUnit(std::vector<float> v);
// v minus mean, scaled to unit length; v scaled alone when the lengths differ.
std::vector<float> zuCentred(std::span<const float> v, std::span<const float> mean);
// The mean of the vectors whose length equals dim: sums in double, each
// divided by the number of all vectors, stored as float.
std::vector<float> zuMean(const std::vector<std::vector<float>>& vectors, size_t dim);

// The cache at path when it parses and matches model, list hash and n
// entries (and its mean has dim components); nullopt otherwise. The result
// is centred.
std::optional<zuMeaningIndex> zuMeaningReadCache(const std::string& path, std::string_view model,
                                                 std::string_view listHash, size_t n);
// Writes index compactly to path (folder made 0755, file 0644, replaced
// atomically); the first failing step's error.
core::Error zuMeaningWriteCache(const std::string& path, const zuMeaningIndex& index);
// The cache's bytes: compact JSON, keys in the fixed order.
core::Result<std::string> zuMeaningEncode(const zuMeaningIndex& index);

// The Server's one meaning state.
struct zuMeaningState {
  std::mutex mu;
  std::shared_ptr<const zuMeaningIndex> index;
  bool building = false;
  std::string failed;
  // Set by Shutdown and the Server's destruction: no build starts after it.
  bool stopped = false;
  // Set when the build thread has published (or failed) and is about to end.
  bool finished = false;
  std::condition_variable finishedCV;
  // The build's own cancellation, ended by Shutdown.
  core::Context ctx;
  core::CancelFunc cancel;
  std::thread thread;
};

}  // namespace vemo::server
