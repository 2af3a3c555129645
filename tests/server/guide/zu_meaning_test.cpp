// The meaning index: which entries are embedded and as what text, the list
// hash, the cache and the rules for accepting it, the search's order and
// threshold, and the build on a Server over the Ollama stand-in (one build
// per run, its failure standing, the question deadline, Shutdown during a
// stalled batch).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/core/json_value.h"
#include "internal/core/strings.h"
#include "internal/llm/llm.h"
#include "internal/platform/file.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_meaning.h"
#include "internal/server/server.h"
#include "tests/server/guide/fixture.h"
#include "tests/server/harness.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::server::testing {
namespace {

using Strings = std::vector<std::string>;
using demo::OllamaStandIn;

Strings idsOf(const std::vector<Entry>& entries) {
  Strings out;
  for (const Entry& e : entries) out.push_back(e.ID);
  return out;
}

TEST(ZUMeaning, WhichEntriesAreEmbeddedAndAsWhat) {
  std::vector<Entry> entries = {
      // 24 bytes: name 10 + does 14; the alias equal to the name adds nothing.
      {.ID = "control/b24", .Kind = "control", .Name = "Ten bytes!", .Aliases = {"Ten bytes!"}, .Does = "fourteen bytes"},
      // 25 bytes: a distinct alias of one byte.
      {.ID = "control/a25", .Kind = "control", .Name = "Ten bytes!", .Aliases = {"x"}, .Does = "fourteen bytes"},
      {.ID = "screen/zz", .Kind = "screen", .Name = "KB"},
      {.ID = "route/long", .Kind = "route", .Name = "GET /api/status", .Does = std::string(200, 'd')},
      {.ID = "setting/s", .Kind = "setting", .Name = "S"},
      {.ID = "policy_setting/p", .Kind = "policy_setting", .Name = ""},
      {.ID = "mode/short", .Kind = "mode", .Name = "Quick"},
  };
  appmanifest::Manifest list;
  list.Entries = std::make_shared<const std::vector<Entry>>(entries);
  EXPECT_EQ(idsOf(zuMeaningEntries(list)), (Strings{"control/a25", "policy_setting/p", "screen/zz", "setting/s"}));

  struct Case {
    const char* name;
    Entry e;
    std::string text;
  } cases[] = {
      {"name, alias and screen label", {.Name = "Theme", .Aliases = {"dark mode"}, .ScreenLabel = "Settings"},
       "Theme. dark mode. Settings"},
      {"an alias equal to the name is kept in the text", {.Name = "Theme", .Aliases = {"Theme"}}, "Theme. Theme"},
      {"every part and the values",
       {.Name = "Mode", .ScreenLabel = "Work", .Section = "Answering", .Does = "Picks.", .Note = "N", .Values = {"a", "b"}},
       "Mode. Work. Answering. Picks.. N. a, b"},
      {"an empty name still leads", {.Name = "", .Does = "Only does"}, ". Only does"},
  };
  for (const Case& c : cases) EXPECT_EQ(zuMeaningText(c.e), c.text) << c.name;

  std::vector<Entry> chosen = zuMeaningEntries(list);
  const std::string hash = zuMeaningListHash(chosen);
  EXPECT_EQ(hash.size(), 24u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::vector<Entry> aliased = chosen;
  aliased[0].Aliases.push_back("new alias");
  EXPECT_NE(zuMeaningListHash(aliased), hash) << "a new alias changes the hash";
  std::vector<Entry> renamed = chosen;
  renamed[0].ID = "control/a26";
  EXPECT_NE(zuMeaningListHash(renamed), hash) << "a new id changes the hash";
  EXPECT_EQ(zuMeaningListHash(chosen), hash);
}

zuMeaningIndex indexOf(Strings ids, std::vector<std::vector<float>> vectors) {
  zuMeaningIndex ix;
  ix.Model = "bge-m3";
  ix.Method = std::string(zuMeaningMethod);
  ix.List = "0123456789abcdef01234567";
  ix.IDs = std::move(ids);
  for (auto& v : vectors) ix.Vectors.push_back(zuUnit(v));
  if (!ix.Vectors.empty()) {
    ix.Dim = static_cast<int64_t>(ix.Vectors[0].size());
    ix.Mean = zuMean(ix.Vectors, ix.Vectors[0].size());
  }
  ix.BuiltAt = core::Now().Local();
  ix.centre();
  return ix;
}

TEST(ZUMeaning, TheSearchOrderAndThreshold) {
  std::vector<Entry> entries;
  for (const char* id : {"e/a", "e/b", "e/c", "e/d", "e/far"}) entries.push_back({.ID = id, .Kind = "control", .Name = id});
  appmanifest::Manifest list;
  list.Entries = std::make_shared<const std::vector<Entry>>(entries);

  // With a zero mean the centred cosine is the plain cosine: a mean of zero
  // comes from vectors that cancel out, so the index is made by hand here.
  zuMeaningIndex ix;
  ix.IDs = {"e/b", "e/a", "e/gone", "e/c", "e/d", "e/far"};
  const float s = 0.25f;
  const float t = std::sqrt(1 - s * s);
  ix.Vectors = {{0.8f, 0.6f}, {0.8f, 0.6f}, {1, 0}, {s, t}, {0.6f, 0.8f}, {-1, 0}};
  ix.Dim = 2;
  ix.Mean = std::vector<float>{0, 0};
  ix.centre();
  const std::vector<float> q = {1, 0};
  std::vector<zuNear> got = ix.nearest(list, q, 3);
  Strings ids;
  for (const zuNear& n : got) ids.push_back(n.Entry.ID);
  // e/gone (score 1) is not in the list and is skipped; e/a and e/b tie and
  // come in id order; e/d takes the third place.
  EXPECT_EQ(ids, (Strings{"e/a", "e/b", "e/d"}));
  EXPECT_NEAR(got[0].Score, 0.8, 1e-6);
  std::vector<zuNear> all = ix.nearest(list, q, 10);
  ASSERT_EQ(all.size(), 4u) << "the score of exactly 0.25 is kept, the negative one is not";
  EXPECT_EQ(all[3].Entry.ID, "e/c");
  EXPECT_GE(all[3].Score, 0.25);
  EXPECT_TRUE(ix.nearest(list, q, 0).empty());
  EXPECT_TRUE(zuMeaningIndex{}.nearest(list, q, 3).empty());

  // Scores centre against the mean: equal to the steps written out.
  zuMeaningIndex real = indexOf({"e/a", "e/b"}, {{1, 2, 3}, {3, 1, 0}});
  std::vector<float> question = zuCentred(zuUnit({2, 2, 1}), *real.Mean);
  std::vector<zuNear> two = real.nearest(list, question, 3);
  for (const zuNear& n : two) {
    size_t i = n.Entry.ID == "e/a" ? 0 : 1;
    std::vector<float> c = zuCentred(real.Vectors[i], *real.Mean);
    double dot = 0;
    for (size_t j = 0; j < c.size(); ++j) dot += double(c[j]) * double(question[j]);
    EXPECT_EQ(n.Score, dot);
  }
}

TEST(ZUMeaning, TheCacheAndItsAcceptance) {
  vemo::testing::TempDir dir;
  const std::string path = dir / "state/zu-cache/capability-index.json";
  zuMeaningIndex ix = indexOf({"a", "b"}, {{0.1f, 0.2f, 0.3f}, {1e-7f, 3.4028235e38f, 1}});
  ASSERT_OK(zuMeaningWriteCache(path, ix));
  auto bytes = platform::ReadFile(path);
  ASSERT_OK(bytes);
  EXPECT_TRUE(bytes->starts_with(R"({"model":"bge-m3","method":"centred-cosine-1","list":")")) << *bytes;
  EXPECT_EQ(bytes->find('\n'), std::string::npos) << "compact";
  EXPECT_TRUE(core::Contains(*bytes, R"(,"dim":3,"ids":["a","b"],"vectors":[[)")) << *bytes;
  EXPECT_TRUE(core::Contains(*bytes, R"(,"built_at":")")) << *bytes;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto read = zuMeaningReadCache(path, "bge-m3", ix.List, 2);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Vectors, ix.Vectors) << "every float reads back to the same float32";
  EXPECT_EQ(read->Mean, ix.Mean);
  EXPECT_EQ(read->IDs, ix.IDs);
  EXPECT_TRUE(read->BuiltAt.Equal(ix.BuiltAt));
  EXPECT_EQ(read->Centred, ix.Centred);

  EXPECT_FALSE(zuMeaningReadCache(path, "BGE-M3", ix.List, 2)) << "model differing in case";
  EXPECT_FALSE(zuMeaningReadCache(path, "bge-m3", "ffffffffffffffffffffffff", 2)) << "another list";
  EXPECT_FALSE(zuMeaningReadCache(path, "bge-m3", ix.List, 3)) << "another entry count";

  zuMeaningIndex shortMean = ix;
  shortMean.Mean->pop_back();
  ASSERT_OK(zuMeaningWriteCache(path, shortMean));
  EXPECT_FALSE(zuMeaningReadCache(path, "bge-m3", ix.List, 2)) << "a mean shorter than dim";

  zuMeaningIndex oneVector = ix;
  oneVector.Vectors.pop_back();
  ASSERT_OK(zuMeaningWriteCache(path, oneVector));
  EXPECT_FALSE(zuMeaningReadCache(path, "bge-m3", ix.List, 2)) << "fewer vectors than ids";

  dir.Write("state/zu-cache/capability-index.json", R"({"model":"bge-m3","method":)");
  EXPECT_FALSE(zuMeaningReadCache(path, "bge-m3", ix.List, 2)) << "unparsable";

  // Written by hand: white space anywhere is fine; a vector holding
  // anything but numbers, or a number beyond float range, is refused.
  auto handWritten = [&](std::string vectors) {
    dir.Write("state/zu-cache/capability-index.json",
              R"({ "model" : "bge-m3", "method":"centred-cosine-1", "list":")" + ix.List +
                  R"(", "dim":2, "ids":["a","b"], "vectors": )" + vectors +
                  R"(, "mean":[0.5, 0.5], "built_at":"2026-03-07T10:00:00Z", "extra": 1 })");
    return zuMeaningReadCache(path, "bge-m3", ix.List, 2);
  };
  auto spaced = handWritten("[ [ 1 , 0 ] ,\n [0.25,-1e-3] ]");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->Vectors, (std::vector<std::vector<float>>{{1, 0}, {0.25f, -1e-3f}}));
  EXPECT_FALSE(handWritten("[[1,0],[null,1]]"));
  EXPECT_FALSE(handWritten(R"([[1,0],["1",1]])"));
  EXPECT_FALSE(handWritten("[[1,0],[1e39,1]]"));
  EXPECT_FALSE(handWritten("[[1,0],[1,[2]]]"));
  EXPECT_FALSE(handWritten("null"));

  zuMeaningIndex empty = indexOf({}, {});
  ASSERT_OK(zuMeaningWriteCache(path, empty));
  auto emptyBytes = platform::ReadFile(path);
  ASSERT_OK(emptyBytes);
  EXPECT_TRUE(core::Contains(*emptyBytes, R"("dim":0,"ids":[],"vectors":[],"mean":null,)")) << *emptyBytes;
  EXPECT_TRUE(zuMeaningReadCache(path, "bge-m3", empty.List, 0).has_value());
}

// A Server over the Ollama stand-in with a small list of informative
// entries: 40 of them, so a build takes two batches (32 and 8).
// Holds every embedding request while closed, so that a test can ask its
// questions before the list's build could possibly end, however slowly the
// asking threads are scheduled.
struct MeaningEmbedGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  void close() {
    std::lock_guard lock(mu);
    open = false;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
};

struct MeaningServer {
  static constexpr size_t dim = 32;
  explicit MeaningServer(std::function<void(config::Config&)> configure = nullptr, bool serve = false)
      : h([&] {
          HarnessOptions o{.collection = false, .serve = serve};
          o.ollama.Installed = OllamaStandIn::DefaultModels(dim);
          o.ollama.BeforeEmbed = [g = gate](std::string_view, const core::Context&) { g->wait(); };
          o.configure = [configure](config::Config& c) {
            c.EmbedModel = "bge-m3:latest";
            if (configure) configure(c);
          };
          return o;
        }()) {
    for (int i = 0; i < 40; ++i) {
      std::string n = std::to_string(i);
      entries.push_back({.ID = "control/c" + std::string(i < 10 ? "0" : "") + n,
                         .Kind = "control",
                         .Name = "Control number " + n + " of the app",
                         .Screen = "settings",
                         .ScreenLabel = "Settings",
                         .Does = "It does thing " + n + " with " + std::string(i % 3 == 0 ? "colour and theme" : "files")});
    }
    auto list = guideList(entries);
    h.srv->zuCapabilities = [list] { return list; };
    auto agent = std::make_shared<agent::Agent>();
    agent->LLM = std::make_shared<llm::Client>(h.cfg.OllamaURL, h.cfg.EmbedModel, "qwen2.5:3b", "", 0, 0,
                                               llm::ClientOptions{.Warmup = false});
    h.srv->Agent = agent;
  }
  int embedCalls() const { return h.ollama->Calls(OllamaStandIn::kEmbed); }
  bool ready() { return h.srv->zuMeaningReady() != nullptr; }
  std::string cachePath() const { return h.srv->zuMeaningCachePath(); }
  ~MeaningServer() { gate->release(); }

  // Before h, whose stand-in holds it.
  std::shared_ptr<MeaningEmbedGate> gate = std::make_shared<MeaningEmbedGate>();
  Harness h;
  std::vector<Entry> entries;
};

TEST(ZUMeaningBuild, OneBuildPerRunThenTheCache) {
  MeaningServer m;
  EXPECT_EQ(m.cachePath(), m.h.dir / "zu-cache/capability-index.json");
  // Two first questions at once: both get nothing, one build starts.
  m.gate->close();
  auto a = std::async(std::launch::async, [&] { return m.h.srv->zuNearestEntries(core::Context::Background(), "theme", 3); });
  auto b = std::async(std::launch::async, [&] { return m.h.srv->zuNearestEntries(core::Context::Background(), "theme", 3); });
  EXPECT_TRUE(a.get().empty());
  EXPECT_TRUE(b.get().empty());
  m.gate->release();
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return m.ready(); }));
  EXPECT_EQ(m.embedCalls(), 2) << "40 entries in batches of 32";
  EXPECT_EQ(m.h.srv->zuMeaningReady()->IDs.size(), 40u);

  // The entry's own text is nearest to itself.
  std::vector<zuNear> near = m.h.srv->zuNearestEntries(core::Context::Background(), zuMeaningText(m.entries[7]), 3);
  ASSERT_FALSE(near.empty());
  EXPECT_EQ(near[0].Entry.ID, "control/c07");
  EXPECT_GT(near[0].Score, 0.99);
  EXPECT_LE(near.size(), 3u);
  EXPECT_EQ(m.embedCalls(), 3) << "one embedding per question";
  ASSERT_TRUE(platform::ReadFile(m.cachePath()).has_value());

  // The next run reads the cache and embeds nothing for the list.
  MeaningServer again([&](config::Config& c) { c.DataDir = m.h.dir.path(); });
  (void)again.h.srv->zuMeaningReady();
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return again.ready(); }));
  EXPECT_EQ(again.embedCalls(), 0);
  // A model named differently, even only by case, embeds again and rewrites.
  MeaningServer other([&](config::Config& c) {
    c.DataDir = m.h.dir.path();
    c.EmbedModel = "BGE-M3:latest";
  });
  other.h.ollama->Install(OllamaStandIn::EmbeddingModel("BGE-M3:latest", MeaningServer::dim));
  (void)other.h.srv->zuMeaningReady();
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return other.ready(); }));
  EXPECT_EQ(other.embedCalls(), 2);
  EXPECT_EQ(other.h.srv->zuMeaningReady()->Model, "BGE-M3:latest");
}

TEST(ZUMeaningBuild, AFailureStandsForTheRun) {
  MeaningServer m;
  m.h.ollama->FailWith(OllamaStandIn::kEmbed, 2, 500, "out of memory");
  EXPECT_TRUE(m.h.srv->zuNearestEntries(core::Context::Background(), "theme", 3).empty());
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return m.embedCalls() == 2; }));
  // Asked again and again for half a second, well past the failed build's
  // end: nothing more is embedded, for the list or for a question (a second
  // build would embed call 3, which the stand-in answers).
  EXPECT_FALSE(vemo::testing::WaitUntil(
      [&] {
        EXPECT_TRUE(m.h.srv->zuNearestEntries(core::Context::Background(), "theme", 3).empty());
        return m.embedCalls() > 2;
      },
      std::chrono::milliseconds(500)));
  EXPECT_EQ(m.embedCalls(), 2);
  EXPECT_FALSE(platform::ReadFile(m.cachePath()).has_value()) << "a failed build writes no cache";
}

class countingEmbedder : public zuEmbedder {
 public:
  size_t drop = 0;
  core::Result<std::vector<float>> Embed(const core::Context&, std::string_view) const override {
    return std::vector<float>{1, 0};
  }
  core::Result<std::vector<std::vector<float>>> EmbedBatch(const core::Context&,
                                                           const std::vector<std::string>& texts) const override {
    std::vector<std::vector<float>> out(texts.size() - std::min(drop, texts.size()), std::vector<float>{1, 0});
    return out;
  }
};

TEST(ZUMeaningBuild, WrongVectorCountAndAnUnwritableCache) {
  MeaningServer m;
  countingEmbedder short1;
  short1.drop = 1;
  auto failed = m.h.srv->zuMeaningLoadOrEmbed(core::Context::Background(), short1);
  ASSERT_ERR_IS(failed, errZUMeaningVectorCount);
  EXPECT_EQ(failed.error().message(),
            "the library search model returned the wrong number of vectors for the capability list");

  // A file where the cache folder belongs: the index is still the result.
  m.h.dir.Write("zu-cache", "in the way");
  countingEmbedder fine;
  auto built = m.h.srv->zuMeaningLoadOrEmbed(core::Context::Background(), fine);
  ASSERT_OK(built);
  EXPECT_EQ((*built)->IDs.size(), 40u);
  EXPECT_EQ((*built)->Dim, 2);
}

TEST(ZUMeaningBuild, AQuestionSlowerThanItsDeadlineGetsNothingOnTime) {
  MeaningServer m;
  (void)m.h.srv->zuMeaningReady();
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return m.ready(); }));
  // The model answers after 20 s; the question gives up at its own
  // deadline, far sooner even on a loaded machine.
  m.h.ollama->SetFault(OllamaStandIn::kEmbed, demo::Fault{.Delay = std::chrono::seconds(20)});
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(m.h.srv->zuNearestEntries(core::Context::Background(), zuMeaningText(m.entries[7]), 3).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the question waited for the model";
}

TEST(ZUMeaningBuild, ShutdownDuringAStalledBatchPublishesAndWritesNothing) {
  MeaningServer m(nullptr, true);
  m.h.ollama->FailCall(OllamaStandIn::kEmbed, 2, demo::Fault{.Stall = true});
  (void)m.h.srv->zuMeaningReady();
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return m.embedCalls() == 2; }));
  // The stalled batch is given up at once, not when the shutdown's own
  // 30 s run out.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
  core::CancelScope scope(cancel);
  auto start = std::chrono::steady_clock::now();
  (void)m.h.srv->Shutdown(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(m.ready());
  EXPECT_FALSE(platform::ReadFile(m.cachePath()).has_value());
  EXPECT_EQ(m.embedCalls(), 2) << "no build starts after Shutdown";
}

TEST(ZUMeaningBuild, NoEmbedderNoBuild) {
  MeaningServer m([](config::Config& c) { c.EmbedModel = "  "; });
  EXPECT_EQ(m.h.srv->zuEmbedderFor(), nullptr);
  EXPECT_TRUE(m.h.srv->zuNearestEntries(core::Context::Background(), "theme", 3).empty());
  MeaningServer noAgent;
  noAgent.h.srv->Agent = nullptr;
  EXPECT_EQ(noAgent.h.srv->zuMeaningReady(), nullptr);
  EXPECT_EQ(noAgent.embedCalls(), 0);
  // Once an agent is there, a later call starts the build.
  noAgent.h.srv->Agent = std::make_shared<agent::Agent>();
  noAgent.h.srv->Agent->LLM = std::make_shared<llm::Client>(noAgent.h.cfg.OllamaURL, "bge-m3:latest", "q", "", 0, 0,
                                                            llm::ClientOptions{.Warmup = false});
  (void)noAgent.h.srv->zuMeaningReady();
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return noAgent.ready(); }));
}

}  // namespace
}  // namespace vemo::server::testing

namespace vemo::server::testing {
namespace {

// A question that no entry matches by its words gets the nearest entries by
// meaning as did-you-mean cards once the index is ready, and the route says
// how they were found.
TEST(ZUMeaningBuild, TheMissReplyOffersTheNearestEntries) {
  MeaningServer m;
  const std::string question = "colourful themings";
  appmanifest::Loaded list = m.h.srv->zuCapabilityList();
  ASSERT_EQ(list.List.Resolve(question).Kind, "miss");
  ZUReply first = m.h.srv->zuAnswer(question);
  EXPECT_TRUE(first.DidYouMean.empty()) << "the question that starts the build gets none";
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return m.ready(); }));
  ZUReply r = m.h.srv->zuAnswer(question);
  ASSERT_FALSE(r.DidYouMean.empty());
  EXPECT_LE(r.DidYouMean.size(), 2u);
  EXPECT_TRUE(core::Contains(r.Route, "comparing its meaning with every entry")) << r.Route;
  EXPECT_TRUE(core::Contains(r.DidYouMean[0].Label, "Control number")) << r.DidYouMean[0].Label;
}

}  // namespace
}  // namespace vemo::server::testing
