// The meaning index: choosing and embedding the entries, the cache, the
// search, and the Server's build and its stop.
#include "internal/server/guide/zu_meaning.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/agent/agent.h"
#include "internal/core/crypto.h"
#include "internal/core/encoding.h"
#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/llm/llm.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "internal/server/server.h"

namespace vemo::server {

namespace {

// The cache file's JSON form, keys in the file's order.
struct zuMeaningCacheFile {
  std::string Model;
  std::string Method;
  // The digest from zuMeaningListHash. It covers ids and embedded texts, so a changed name, alias
  // or note makes the cache stop matching even when the number of entries is the same.
  std::string List;
  // The length of the first vector and of Mean; 0 when the list had no entry to embed.
  int64_t Dim = 0;
  std::vector<std::string> IDs;
  std::vector<std::vector<float>> Vectors;
  // Empty exactly when there are no vectors, because a mean of nothing cannot be computed.
  // zuMeaningReadCache counts an absent mean as length 0 and compares that with Dim.
  std::optional<std::vector<float>> Mean;
  core::Time BuiltAt;
};

// The same read back, with the vectors left as JSON text: the decoder only
// checks their syntax and readVectors turns them into floats in one pass.
struct zuMeaningCacheRead {
  std::string Model;
  std::string Method;
  std::string List;
  int64_t Dim = 0;
  std::vector<std::string> IDs;
  core::json::RawMessage Vectors;
  std::optional<std::vector<float>> Mean;
  core::Time BuiltAt;
};

// JSON text known to be valid, holding an array of arrays of numbers, as
// float32 vectors (each number correctly rounded, as Go reads a float32).
// Anything else in it (null, a string, a number out of float range) is
// refused.
std::optional<std::vector<std::vector<float>>> readVectors(std::string_view text) {
  std::vector<std::vector<float>> out;
  const char* p = text.data();
  const char* end = p + text.size();
  // JSON allows blanks between any two tokens, so this runs before each bracket, number and comma
  // is looked at.
  auto space = [&] {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  };
  space();
  if (p == end || *p++ != '[') return std::nullopt;
  space();
  // The outer array is empty. The text is already known to be valid JSON, so nothing but blanks
  // can follow and the result is an empty list, not a refusal.
  if (p < end && *p == ']') return out;
  for (;;) {
    space();
    if (p == end || *p++ != '[') return std::nullopt;
    std::vector<float> v;
    space();
    // An empty inner array becomes an empty vector and keeps its place, so that position i here
    // still belongs to position i of the ids.
    if (p < end && *p == ']') {
      ++p;
    } else {
      for (;;) {
        space();
        float f = 0;
        auto [next, ec] = std::from_chars(p, end, f);
        // No number here (a null, a string, a nested array) or one that does not fit a float
        // refuses the whole text. A partial result would put vectors beside the wrong ids.
        if (ec != std::errc() || next == p) return std::nullopt;
        p = next;
        v.push_back(f);
        space();
        if (p == end) return std::nullopt;
        if (*p == ',') {
          ++p;
          continue;
        }
        if (*p++ != ']') return std::nullopt;
        break;
      }
    }
    out.push_back(std::move(v));
    space();
    if (p == end) return std::nullopt;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p++ != ']') return std::nullopt;
    break;
  }
  space();
  if (p != end) return std::nullopt;
  return out;
}

}  // namespace
}  // namespace vemo::server

namespace vemo::core::json {
// The keys written here must stay the same as those in the zuMeaningCacheRead record below. A key
// renamed in one alone would leave its field unfilled on reading, so a written cache would no
// longer be accepted.
template <>
struct Record<server::zuMeaningCacheFile> {
  static constexpr std::string_view Name = "zuMeaningCacheFile";
  static auto Fields() {
    using T = server::zuMeaningCacheFile;
    return std::tuple{Field("model", &T::Model),     Field("method", &T::Method), Field("list", &T::List),
                      Field("dim", &T::Dim),         Field("ids", &T::IDs),       Field("vectors", &T::Vectors),
                      Field("mean", &T::Mean),       Field("built_at", &T::BuiltAt)};
  }
};
template <>
struct Record<server::zuMeaningCacheRead> {
  static constexpr std::string_view Name = "zuMeaningCacheRead";
  static auto Fields() {
    using T = server::zuMeaningCacheRead;
    // The vectors key maps to raw JSON text here and to float vectors in the writing record. That
    // is the one difference between the two.
    return std::tuple{Field("model", &T::Model),     Field("method", &T::Method), Field("list", &T::List),
                      Field("dim", &T::Dim),         Field("ids", &T::IDs),       Field("vectors", &T::Vectors),
                      Field("mean", &T::Mean),       Field("built_at", &T::BuiltAt)};
  }
};
}  // namespace vemo::core::json

namespace vemo::server {

core::Result<std::vector<float>> zuClientEmbedder::Embed(const core::Context& ctx, std::string_view text) const {
  return client_->Embed(ctx, text);
}

core::Result<std::vector<std::vector<float>>> zuClientEmbedder::EmbedBatch(const core::Context& ctx,
                                                                          const std::vector<std::string>& texts) const {
  return client_->EmbedBatch(ctx, texts);
}

// --- Choosing and describing the entries. ---

bool zuMeaningInformative(const appmanifest::Entry& e) {
  // The kind decides before any counting: a route is out however much it says, and the three kinds
  // below are in however little they say.
  if (e.Kind == "route") return false;
  if (e.Kind == "screen" || e.Kind == "setting" || e.Kind == "policy_setting") return true;
  size_t info = e.Name.size() + e.Does.size();
  for (const std::string& alias : e.Aliases) {
    // An alias that repeats the name adds nothing new and is not counted. With a name of 10 bytes,
    // a description of 12 and an alias of 5 the total is 27, which reaches the least of 25; if the
    // alias were the name again it would stay at 22 and the entry would be left out. Sizes are
    // bytes, so a Cyrillic letter in UTF-8 counts as two.
    if (alias != e.Name) info += alias.size();
  }
  return info >= zuMeaningLeastInfo;
}

std::vector<appmanifest::Entry> zuMeaningEntries(const appmanifest::Manifest& list) {
  std::vector<appmanifest::Entry> out;
  if (!list.Entries) return out;
  for (const appmanifest::Entry& e : *list.Entries) {
    if (zuMeaningInformative(e)) out.push_back(e);
  }
  // The order by id makes the hash and the positions in the index independent of the order in
  // which the manifest lists its entries.
  std::sort(out.begin(), out.end(), [](const appmanifest::Entry& a, const appmanifest::Entry& b) { return a.ID < b.ID; });
  return out;
}

// Any change to this wording changes the list hash as well, and so makes the index be embedded
// again. An entry named Backup with the alias copy, the values daily and weekly and nothing else
// gives "Backup. copy. daily, weekly".
std::string zuMeaningText(const appmanifest::Entry& e) {
  std::vector<std::string> parts;
  parts.push_back(e.Name);
  for (const std::string& alias : e.Aliases) parts.push_back(alias);
  for (const std::string* part : {&e.ScreenLabel, &e.Section, &e.Does, &e.Note}) {
    if (!part->empty()) parts.push_back(*part);
  }
  if (!e.Values.empty()) parts.push_back(core::JoinStrings(e.Values, ", "));
  return core::JoinStrings(parts, ". ");
}

std::string zuMeaningListHash(const std::vector<appmanifest::Entry>& entries) {
  std::string data;
  for (const appmanifest::Entry& e : entries) {
    data += e.ID;
    // The zero byte marks where id and text end. Without it the id "ab" with the text "c" would
    // hash like the id "a" with the text "bc".
    data.push_back('\0');
    data += zuMeaningText(e);
    data.push_back('\0');
  }
  core::Digest256 sum = core::SHA256(data);
  // 24 hexadecimal digits are the first 12 bytes of the digest. zuMeaningReadCache compares them
  // as plain text, so the length must not change between writing and reading.
  return core::HexEncode(std::span<const uint8_t>(sum.data(), sum.size())).substr(0, 24);
}

// --- Vector arithmetic, in element order. ---

std::vector<float> zuUnit(std::vector<float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  // Dividing by a zero root would fill the vector with NaN. Left as zeros, it scores 0 against
  // every question, which is below the least score, so it is not shown.
  if (sum == 0) return v;
  const float norm = std::sqrt(static_cast<float>(sum));
  for (float& x : v) x = x / norm;
  return v;
}

// Taking away the mean removes what all entries have in common, so the scores show what sets them
// apart. With v (1, 0) and mean (0.5, 0.5) the difference is (0.5, -0.5), scaled to about (0.707,
// -0.707). Entries and questions must both pass through here, or their scores could not be
// compared.
std::vector<float> zuCentred(std::span<const float> v, std::span<const float> mean) {
  std::vector<float> out(v.begin(), v.end());
  if (v.size() == mean.size()) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = out[i] - mean[i];
  }
  return zuUnit(std::move(out));
}

// The caller must pass at least one vector, since the sums are divided by the number of vectors;
// zuMeaningLoadOrEmbed asks for a mean only when it has some.
std::vector<float> zuMean(const std::vector<std::vector<float>>& vectors, size_t dim) {
  std::vector<double> sums(dim, 0.0);
  for (const std::vector<float>& v : vectors) {
    if (v.size() != dim) continue;
    for (size_t i = 0; i < dim; ++i) sums[i] += static_cast<double>(v[i]);
  }
  std::vector<float> mean(dim);
  const double n = static_cast<double>(vectors.size());
  for (size_t i = 0; i < dim; ++i) mean[i] = static_cast<float>(sums[i] / n);
  return mean;
}

// Must run after Vectors and Mean have their final values and before the index is shared, because
// searches read Centred without a lock. Clearing first lets it run again without doubling the
// list.
void zuMeaningIndex::centre() {
  Centred.clear();
  Centred.reserve(Vectors.size());
  // With no Mean this stays an empty span, whose length differs from that of a real vector, so
  // zuCentred only scales.
  std::span<const float> mean;
  if (Mean) mean = *Mean;
  for (const std::vector<float>& v : Vectors) Centred.push_back(zuCentred(v, mean));
}

std::vector<zuNear> zuMeaningIndex::nearest(const appmanifest::Manifest& list, std::span<const float> question,
                                            int k) const {
  std::vector<zuNear> out;
  if (k <= 0) return out;
  struct scored {
    // Points into IDs to avoid copying strings while sorting. The index is const during the
    // search, so the pointers hold until it returns.
    const std::string* id;
    double score;
  };
  std::vector<scored> kept;
  const size_t n = std::min({Vectors.size(), Centred.size(), IDs.size()});
  auto keep = [&](size_t i, double dot) {
    // NaN needs its own test because it is not less than the limit and would pass the second one.
    // Let in, it would also break the strict ordering that std::sort requires.
    if (std::isnan(dot) || dot < zuMeaningLeastScore) return;
    kept.push_back({&IDs[i], dot});
  };
  // Each dot product is summed in element order; four vectors of the
  // question's length are summed side by side so that their independent
  // sums overlap in the processor (the scores are those of one at a time).
  std::vector<size_t> same;
  same.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Only vectors as long as the question take part, since the loops below read dim floats from
    // each without a further check.
    if (Vectors[i].size() == question.size() && Centred[i].size() == question.size()) same.push_back(i);
  }
  const size_t dim = question.size();
  size_t g = 0;
  // Ten matching vectors make two rounds of four here and leave two for the loop after it.
  for (; g + 4 <= same.size(); g += 4) {
    const float* c0 = Centred[same[g]].data();
    const float* c1 = Centred[same[g + 1]].data();
    const float* c2 = Centred[same[g + 2]].data();
    const float* c3 = Centred[same[g + 3]].data();
    double d0 = 0, d1 = 0, d2 = 0, d3 = 0;
    for (size_t j = 0; j < dim; ++j) {
      const double q = static_cast<double>(question[j]);
      d0 += static_cast<double>(c0[j]) * q;
      d1 += static_cast<double>(c1[j]) * q;
      d2 += static_cast<double>(c2[j]) * q;
      d3 += static_cast<double>(c3[j]) * q;
    }
    keep(same[g], d0);
    keep(same[g + 1], d1);
    keep(same[g + 2], d2);
    keep(same[g + 3], d3);
  }
  for (; g < same.size(); ++g) {
    const float* c = Centred[same[g]].data();
    double dot = 0;
    for (size_t j = 0; j < dim; ++j) dot += static_cast<double>(c[j]) * static_cast<double>(question[j]);
    keep(same[g], dot);
  }
  std::sort(kept.begin(), kept.end(), [](const scored& a, const scored& b) {
    // Score decides first and id breaks ties, so the same index and question give the same order
    // each time.
    if (a.score != b.score) return a.score > b.score;
    return *a.id < *b.id;
  });
  for (const scored& s : kept) {
    // The limit counts entries put out, not candidates looked at, so an id that has left the list
    // does not use up one of the k places.
    if (out.size() >= static_cast<size_t>(k)) break;
    std::optional<appmanifest::Entry> e = list.Find(*s.id);
    if (!e) continue;
    out.push_back(zuNear{std::move(*e), s.score});
  }
  return out;
}

// --- The cache. ---

core::Result<std::string> zuMeaningEncode(const zuMeaningIndex& index) {
  zuMeaningCacheFile f{index.Model, index.Method, index.List,  index.Dim,
                       index.IDs,   index.Vectors, index.Mean, index.BuiltAt};
  return core::json::Marshal(f);
}

// The tests run from cheap to costly: the labels and counts are compared before the vector text,
// by far the largest part, is turned into floats. Any failure gives nullopt without a reason, and
// the caller then embeds the list anew.
std::optional<zuMeaningIndex> zuMeaningReadCache(const std::string& path, std::string_view model,
                                                 std::string_view listHash, size_t n) {
  core::Result<std::string> data = platform::ReadFile(path);
  if (!data) return std::nullopt;
  zuMeaningCacheRead f;
  if (core::json::Unmarshal(*data, f)) return std::nullopt;
  // All three must match. Vectors from another model or method cannot be compared with a question
  // embedded now, and another hash means the entries or their texts have changed.
  if (f.Model != model || f.Method != zuMeaningMethod || f.List != listHash) return std::nullopt;
  if (f.IDs.size() != n) return std::nullopt;
  const size_t meanSize = f.Mean ? f.Mean->size() : 0;
  // The sign is tested first because a negative Dim cast to size_t would become a huge number.
  if (f.Dim < 0 || meanSize != static_cast<size_t>(f.Dim)) return std::nullopt;
  std::optional<std::vector<std::vector<float>>> vectors = readVectors(f.Vectors.Bytes);
  if (!vectors || vectors->size() != n) return std::nullopt;
  zuMeaningIndex index;
  index.Model = std::move(f.Model);
  index.Method = std::move(f.Method);
  index.List = std::move(f.List);
  index.Dim = f.Dim;
  index.IDs = std::move(f.IDs);
  index.Vectors = std::move(*vectors);
  index.Mean = std::move(f.Mean);
  index.BuiltAt = f.BuiltAt;
  // Centred is not stored in the file, so it has to be computed before the index can be searched.
  index.centre();
  return index;
}

core::Error zuMeaningWriteCache(const std::string& path, const zuMeaningIndex& index) {
  const persist::fileOps& ops = persist::osFileOps();
  // The folder has to exist before the file can be written. Folder and file are opened to the
  // owner alone, with modes 0700 and 0600.
  if (core::Error err = ops.mkdirAll(core::filepath::Dir(path), 0700)) return err;
  core::Result<std::string> bytes = zuMeaningEncode(index);
  if (!bytes) return bytes.error();
  return persist::writeFile(path, *bytes, 0600, ops);
}

// --- The Server's index. ---

std::shared_ptr<zuEmbedder> Server::zuEmbedderFor() const {
  if (!Agent || !Agent->LLM || core::TrimSpace(Cfg.EmbedModel).empty()) return nullptr;
  return std::make_shared<zuClientEmbedder>(Agent->LLM);
}

std::string Server::zuMeaningCachePath() const {
  // Without a data folder the path is empty, which zuMeaningLoadOrEmbed takes as the sign to
  // neither read nor write a cache.
  if (core::TrimSpace(Cfg.DataDir).empty()) return "";
  return core::filepath::Join({Cfg.DataDir, "zu-cache", "capability-index.json"});
}

// The state is made on first use, under zuMu, so that concurrent first callers share one. Its
// context starts from Background, not from a request, so a build outlives the request that set it
// off.
std::shared_ptr<zuMeaningState> Server::zuMeaningStateOf() {
  std::lock_guard lock(zuMu);
  if (!zuMeaning) {
    zuMeaning = std::make_shared<zuMeaningState>();
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    zuMeaning->ctx = ctx;
    zuMeaning->cancel = cancel;
  }
  return zuMeaning;
}

// Does not wait for a build. The first call starts one and returns null, and later calls return
// null until the index is published.
std::shared_ptr<const zuMeaningIndex> Server::zuMeaningReady() {
  std::shared_ptr<zuMeaningState> st = zuMeaningStateOf();
  std::lock_guard lock(st->mu);
  if (st->index) return st->index;
  // A build that failed is not tried again with this state, which spares each missed question
  // another long attempt. A missing embedder sets no failure, so a later call can still start the
  // build.
  if (st->building || !st->failed.empty() || st->stopped) return nullptr;
  std::shared_ptr<zuEmbedder> embedder = zuEmbedderFor();
  if (!embedder) return nullptr;
  // Set under the lock before the thread starts, so that a second caller cannot start another. The
  // new thread needs the same lock to publish, so it cannot finish before st->thread has been
  // assigned. It holds its own reference to the state but only a plain pointer to the Server,
  // which must therefore join it before going away.
  st->building = true;
  st->thread = std::thread([this, st, embedder] { zuMeaningBuild(st, embedder); });
  return nullptr;
}

void Server::zuMeaningBuild(const std::shared_ptr<zuMeaningState>& st, const std::shared_ptr<zuEmbedder>& embedder) {
  auto [ctx, release] = core::WithTimeout(st->ctx, zuMeaningBuildDeadline);
  core::CancelScope scope(release);
  // The long work is done before the lock is taken, so questions arriving during a build are not
  // held up.
  core::Result<std::shared_ptr<const zuMeaningIndex>> built = zuMeaningLoadOrEmbed(ctx, *embedder);
  std::lock_guard lock(st->mu);
  st->building = false;
  if (!built) {
    st->failed = built.error().message();
    // A non-empty text is what zuMeaningReady reads as "failed", so an error without a message
    // needs a stand-by one.
    if (st->failed.empty()) st->failed = "the meaning index could not be built";
  } else if (st->ctx.Err()) {
    // Stopped after the last step: nothing is published.
    st->failed = st->ctx.Err().message();
  } else {
    st->index = *built;
  }
  // Set on success and failure alike; zuStopMeaningBuild waits for this flag before it joins.
  st->finished = true;
  st->finishedCV.notify_all();
}

core::Result<std::shared_ptr<const zuMeaningIndex>> Server::zuMeaningLoadOrEmbed(const core::Context& ctx,
                                                                                 const zuEmbedder& embedder) {
  appmanifest::Loaded list = zuCapabilityList();
  if (list.Err) return std::unexpected(list.Err);
  std::vector<appmanifest::Entry> entries = zuMeaningEntries(list.List);
  const std::string model(core::TrimSpace(Cfg.EmbedModel));
  const std::string hash = zuMeaningListHash(entries);
  const std::string path = zuMeaningCachePath();
  if (!path.empty()) {
    if (std::optional<zuMeaningIndex> cached = zuMeaningReadCache(path, model, hash, entries.size())) {
      return std::make_shared<const zuMeaningIndex>(std::move(*cached));
    }
  }
  auto index = std::make_shared<zuMeaningIndex>();
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const appmanifest::Entry& e : entries) {
    // Ids and texts are filled in the same order, and the vectors are added in that order below,
    // so position i means the same entry in all of them.
    index->IDs.push_back(e.ID);
    texts.push_back(zuMeaningText(e));
  }
  // With 70 texts and a batch of 32 the requests hold 32, 32 and 6.
  for (size_t start = 0; start < texts.size(); start += zuMeaningBatch) {
    const size_t end = std::min(texts.size(), start + zuMeaningBatch);
    std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                   texts.begin() + static_cast<std::ptrdiff_t>(end));
    core::Result<std::vector<std::vector<float>>> vecs = embedder.EmbedBatch(ctx, batch);
    if (!vecs) return std::unexpected(vecs.error());
    // One vector too few or too many would shift all that follow it onto the wrong ids, so the
    // whole build fails.
    if (vecs->size() != batch.size()) return std::unexpected(errZUMeaningVectorCount);
    for (std::vector<float>& v : *vecs) index->Vectors.push_back(zuUnit(std::move(v)));
  }
  index->BuiltAt = core::Now().Local();
  index->Method = std::string(zuMeaningMethod);
  index->Model = model;
  index->List = hash;
  // With no entries Dim stays 0 and Mean stays absent, and zuNearestEntries then finds that no
  // question vector of real length fits.
  if (!index->Vectors.empty()) {
    index->Dim = static_cast<int64_t>(index->Vectors[0].size());
    index->Mean = zuMean(index->Vectors, index->Vectors[0].size());
  }
  index->centre();
  // A build stopped or out of time writes nothing.
  if (core::Error err = ctx.Err()) return std::unexpected(err);
  // A failed write is ignored on purpose: the index in memory is complete, and the cost is only
  // embedding again after a restart.
  if (!path.empty()) (void)zuMeaningWriteCache(path, *index);
  return std::shared_ptr<const zuMeaningIndex>(std::move(index));
}

std::vector<zuNear> Server::zuNearestEntries(const core::Context& ctx, std::string_view question, int k) {
  std::shared_ptr<const zuMeaningIndex> index = zuMeaningReady();
  if (!index) return {};
  std::shared_ptr<zuEmbedder> embedder = zuEmbedderFor();
  if (!embedder) return {};
  core::Result<std::vector<float>> vec;
  {
    auto [qctx, release] = core::WithTimeout(ctx, zuMeaningDeadline);
    core::CancelScope scope(release);
    vec = embedder->Embed(qctx, core::TrimSpace(question));
  }
  // A failed or late embedding, or a vector of another length than the index, gives no cards
  // instead of an error.
  if (!vec || static_cast<int64_t>(vec->size()) != index->Dim) return {};
  std::span<const float> mean;
  if (index->Mean) mean = *index->Mean;
  // The same steps as for a stored vector: unit length, minus the index's mean, unit length again.
  std::vector<float> q = zuCentred(zuUnit(std::move(*vec)), mean);
  // Read afresh, so the cards show the entries as they stand now and not as they were when
  // embedded.
  appmanifest::Loaded list = zuCapabilityList();
  if (list.Err) return {};
  return index->nearest(list.List, q, k);
}

// True means that no build thread is left; false means that ctx ended first and the thread is
// still running, in which case the call can be repeated.
bool Server::zuStopMeaningBuild(const core::Context& ctx) {
  std::shared_ptr<zuMeaningState> st;
  {
    std::lock_guard lock(zuMu);
    st = zuMeaning;
  }
  if (!st) return true;
  std::unique_lock lock(st->mu);
  st->stopped = true;
  st->cancel();
  if (!st->thread.joinable()) return true;
  // join has no time limit, so the wait is done on the flag instead. Waking every 20 ms lets the
  // end of ctx be noticed even when the build does not signal.
  while (!st->finished) {
    if (ctx.Err()) return false;
    st->finishedCV.wait_for(lock, std::chrono::milliseconds(20));
  }
  // Moving the thread out leaves an empty one behind, so a second call finds nothing to join. The
  // lock is dropped first so that nobody waits on it during the join.
  std::thread t = std::move(st->thread);
  lock.unlock();
  t.join();
  return true;
}

}  // namespace vemo::server
